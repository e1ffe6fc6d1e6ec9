#pragma once
// The operator's sweeps of finished jobs on Redis.
#include <cstdint>

#include "core/result.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek {

// Archived Complete jobs completed before the cut-off go for good, with
// their index entries, dependency links, error history and unique key
// (while it names them). Dead and Cancelled jobs stay. Walks only the
// archived Complete set, a batch of about 500 per script; what was deleted
// before a failure stays deleted. How many records went.
Result<std::uint64_t> redis_purge_completed(const RedisBackend& backend, std::int64_t cutoff);

}  // namespace drovek
