#pragma once
// An operator's hands on the dead letters on Redis: retrying one as a new
// job, deleting one, purging by age or by task. Each removal takes the
// entry's record, its index member and its job's place in its
// subscription's dead backlog in one step (dead_letter_removal).
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek {

// Stores the entry's work again as a new job (dead_letter_retry) and
// removes the entry, in one step (dead_letter_retry.hpp); the new job's
// id, the entry's own. An entry that is missing or of another namespace
// than the one given is JobNotFound; so is one that a removal running at
// the same time (another retry, a delete, a purge) took first, and one
// whose job is stored already, which this call removes. A store that fails
// leaves the entry as it was, and so does a refusal of a job that cannot run
// again (reruns.hpp).
Result<std::string> redis_retry_dead(const RedisBackend& backend, const std::string& entry_id,
                                     const std::optional<std::string>& namespace_);

// Whether this call removed the entry; one of another namespace than the
// one given stays.
Result<bool> redis_delete_dead(const RedisBackend& backend, const std::string& entry_id,
                               const std::optional<std::string>& namespace_);

// Removes every entry failed at or before `cutoff`, whatever its own
// time-to-live or namespace, 500 at a time; an index member whose record
// is gone or does not read goes too, and counts. What went before a
// failure stays gone.
Result<std::uint64_t> redis_purge_dead(const RedisBackend& backend, std::int64_t cutoff);

// Removes every entry of the task, of any namespace. A record that does
// not read fails the purge before anything is removed.
Result<std::uint64_t> redis_purge_dead_by_task(const RedisBackend& backend, const std::string& task_name);

}  // namespace drovek
