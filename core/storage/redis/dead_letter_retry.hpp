#pragma once
// A dead letter retried on Redis: the entry's job is stored and the entry
// taken out in one script, so that of a retry and a removal of the same
// entry (another retry, a delete, a purge) exactly one takes effect.
#include "core/result.hpp"
#include "core/storage/redis/backend.hpp"
#include "core/storage/redis/connection.hpp"
#include "core/storage/redis/dead_letter_removal.hpp"
#include "core/storage/redis/job_store_script.hpp"

namespace drovek::redis {

// Stores `job`, the entry's work under the entry's own id, while the
// entry's record is there and no job of that id is, and removes the entry
// in the same step; true when this call stored the job. An entry gone
// stores nothing. One whose job is stored already (by an earlier version,
// which stored the job and removed the entry in two steps) is removed, and
// nothing is stored either. A store that fails leaves the entry as it was.
Result<bool> store_dead_letter_retry(Connection& connection, const RedisBackend& backend, PreparedJob job,
                                     const DeadLetterTraces& entry);

}  // namespace drovek::redis
