#pragma once
// The retention purges of the per-run records on Redis: task metrics, task
// log lines and failed-attempt records older than a cut-off.
#include <cstdint>

#include "core/result.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek {

// Metrics and log lines recorded at or before the cut-off, 500 at a time,
// each with its entries in the per-task or per-job index. Every id taken
// off the main index counts, whether or not its record was still there.
Result<std::uint64_t> redis_purge_task_metrics(const RedisBackend& backend, std::int64_t cutoff);
Result<std::uint64_t> redis_purge_task_logs(const RedisBackend& backend, std::int64_t cutoff);

// Failed-attempt records that failed before the cut-off, each job's list
// filtered and rewritten by one script, so a record appended meanwhile is
// kept. A record that does not read is dropped uncounted.
Result<std::uint64_t> redis_purge_job_errors(const RedisBackend& backend, std::int64_t cutoff);

}  // namespace drovek
