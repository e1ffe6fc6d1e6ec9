#pragma once
// What one migration call did.
#include <cstdint>
#include <string>
#include <vector>

namespace drovek {

struct MigrationReport {
  std::vector<std::string> applied;
  // Filled by the workflow store's own migration, never by a core backend.
  std::vector<std::string> workflow_applied;
  std::uint64_t archived_jobs = 0;
  // True for a backend without a schema.
  bool schemaless = false;
};

}  // namespace drovek
