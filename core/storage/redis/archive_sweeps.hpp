#pragma once
// The operator's sweeps of finished jobs on Redis.
#include <cstdint>

#include "core/result.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek {

// Finished jobs (Complete, Dead, Cancelled) still among the active keys, as
// a store from before every finish archived its job holds them, that
// completed before the cut-off move to the archive as they stand, scored by
// completed_at. Pending and Running jobs and a finished one without
// completed_at stay. Reads only the active status sets of the finished
// statuses; how many moved.
Result<std::uint64_t> redis_archive_old_jobs(const RedisBackend& backend, std::int64_t cutoff);

// Archived Complete jobs completed before the cut-off go for good, with
// their index entries, dependency links, error history and unique key
// (while it names them). Dead and Cancelled jobs stay. Walks only the
// archived Complete set, a batch of about 500 per script; what was deleted
// before a failure stays deleted. How many records went.
Result<std::uint64_t> redis_purge_completed(const RedisBackend& backend, std::int64_t cutoff);

}  // namespace drovek
