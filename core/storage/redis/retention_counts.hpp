#pragma once
// What a retention purge would delete on Redis, counted store by store
// without deleting anything: the preview a queue shows before retention
// windows are put in place.
#include <cstdint>
#include <optional>

#include "core/result.hpp"
#include "core/storage/records.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek {

// Task log lines and task metrics recorded at or before the cut-off.
Result<std::uint64_t> redis_count_task_logs(const RedisBackend& backend, std::int64_t cutoff);
Result<std::uint64_t> redis_count_metrics(const RedisBackend& backend, std::int64_t cutoff);
// Failed-attempt records of every job that failed before the cut-off.
Result<std::uint64_t> redis_count_job_errors(const RedisBackend& backend, std::int64_t cutoff);

// Every store's count, each on a connection of its own; a window that is
// off counts by age nothing (the archive and the dead letters still count
// what outlived a time-to-live of its own). The first error ends the run.
Result<RetentionCounts> redis_dry_run_retention(const RedisBackend& backend, const RetentionCutoffs& cutoffs,
                                                std::int64_t now);

}  // namespace drovek
