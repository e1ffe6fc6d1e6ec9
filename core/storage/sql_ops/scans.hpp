#pragma once
// Read-only scans for the scheduler's recovery: running jobs past their
// time-out, and running jobs whose execution claim belongs to a worker that
// is no longer alive. Both read the job listing columns (no payload, no
// result), which is all a failure needs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/job_operations.hpp"
#include "core/storage/sql/pool.hpp"

namespace drovek::sql_ops {

// Running jobs with started_at + timeout_ms before `now`.
Result<std::vector<Job>> list_running_jobs(sql::ConnectionPool& pool, std::int64_t now,
                                           const std::optional<std::string>& namespace_);
// Running jobs whose claim is held by a worker outside `live_workers`. A
// running job without a claim is not returned, nor a claim whose job is not
// running. An empty list of live workers finds nothing.
Result<std::vector<ClaimedJob>> find_unclaimed_running_jobs(sql::ConnectionPool& pool,
                                                            const std::vector<std::string>& live_workers,
                                                            const std::optional<std::string>& namespace_);

}  // namespace drovek::sql_ops
