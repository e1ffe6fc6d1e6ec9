#pragma once
// The progress a running job reports about itself.
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/storage/sqlite/backend.hpp"

namespace drovek {

// 0 to 100, on a live job of any status; a job gone from the live table is
// "job not found".
Status sqlite_update_progress(const SqliteBackend& backend, const std::string& job_id, std::int32_t progress,
                              const std::optional<std::string>& namespace_);

}  // namespace drovek
