#pragma once
// Taking dead-letter entries out of the store: the record, its payload
// key, its member of dlq:all and the job's place in its subscription's dead
// backlog go in one step, so that no index ever names an entry that a
// removal half-finished.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/redis/backend.hpp"
#include "core/storage/redis/connection.hpp"

namespace drovek::redis {

// What the removal of one entry takes along; without notes (a record gone
// or unreadable) only the record key and the index member go.
struct DeadLetterTraces {
  std::string id;
  std::string original_job_id;
  std::optional<std::string> notes;
};

// Removes every entry named; how many of their records were still there.
// Two callers removing one entry cannot both count it.
Result<std::uint64_t> remove_dead_letters(Connection& connection, const RedisBackend& backend,
                                          const std::vector<DeadLetterTraces>& entries);

}  // namespace drovek::redis
