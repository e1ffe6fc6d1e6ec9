#pragma once
// Deleting archived jobs for good: the record, its payload and result
// keys, every archived index entry (archived:expiry too), the dependency
// links in both directions, and the unique key while it still names the
// job.
#include <cstdint>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/redis/backend.hpp"
#include "core/storage/redis/connection.hpp"

namespace drovek::redis {

// The retention purge keeps a job's error history (its own window purges
// it); the operator's purge of completed jobs takes it along.
enum class ErrorHistory { Keep, Delete };

// One script for the whole batch, so a job never loses its record while an
// index still names it. The jobs are the records as read (status, queue and
// unique key say which entries to drop). Returns how many records it
// deleted; one already gone is not counted, its entries go all the same.
Result<std::uint64_t> delete_archived_jobs(Connection& connection, const RedisBackend& backend,
                                           const std::vector<Job>& jobs, ErrorHistory errors);

}  // namespace drovek::redis
