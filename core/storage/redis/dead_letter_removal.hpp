#pragma once
// Taking dead-letter entries out of the store: the record, its payload
// key, its member of dlq:all and the job's place in its subscription's dead
// backlog go in one step, so that no index ever names an entry that a
// removal half-finished. The Lua of one entry's removal serves any script
// that takes an entry out beside writes of its own, such as a retry that
// stores the entry's job.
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

// The Lua function remove_dead_letter(index, pos): removes, from the index
// key `index` (dlq:all) and the store, the entry whose arguments start at
// ARGV[pos], as append_removal_args gives them; 1 when its record was
// there, else 0. Needs no prelude.
std::string dead_letter_removal_lua();
// Appends the removal arguments of one entry (kRemovalArgs of them).
void append_removal_args(const RedisBackend& backend, const DeadLetterTraces& entry, std::vector<std::string>& args);
inline constexpr std::size_t kRemovalArgs = 5;

}  // namespace drovek::redis
