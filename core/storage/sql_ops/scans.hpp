#pragma once
// Read-only scans for the scheduler's recovery: running jobs past their
// time-out, and running jobs whose execution claim belongs to a worker that
// is no longer alive. Both read the job listing columns (no payload, no
// result), which is all a failure needs. A scan keeps to the jobs of its
// namespace, or without one to those that have none.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/job_operations.hpp"
#include "core/storage/sql/pool.hpp"

namespace drovek::sql_ops {

// Running jobs with started_at + timeout_ms before `now` that no worker of
// `live_workers` holds: a live worker stops an overrunning job itself, where
// it runs; failing it here would let it start again while it still runs.
// Each with the owner of its claim, empty for none.
Result<std::vector<ClaimedJob>> list_running_jobs(sql::ConnectionPool& pool, std::int64_t now,
                                                  const std::vector<std::string>& live_workers,
                                                  const std::optional<std::string>& namespace_);
// Running jobs whose claim is held by a worker outside `live_workers`, and
// running jobs without any claim that started before `unclaimed_before`
// (paired with an empty owner): a claim is taken in its own step after the
// job is, so a job that has none for longer than that lost its worker
// between the two. A claim whose job is not running is not returned. An
// empty list of live workers finds no claimed job.
Result<std::vector<ClaimedJob>> find_unclaimed_running_jobs(sql::ConnectionPool& pool,
                                                            const std::vector<std::string>& live_workers,
                                                            std::int64_t unclaimed_before,
                                                            const std::optional<std::string>& namespace_);
// Running jobs whose claim `owner` holds, each with the claim's token and
// when it was made.
Result<std::vector<ClaimedJob>> list_running_jobs_claimed_by(sql::ConnectionPool& pool, const std::string& owner,
                                                             const std::optional<std::string>& namespace_);

}  // namespace drovek::sql_ops
