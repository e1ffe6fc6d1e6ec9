#pragma once
// Read-only scans for the scheduler's maintenance: running jobs past their
// time-out, and running jobs whose execution claim belongs to a worker that
// is no longer alive. Both return the job listing columns (no payload, no
// result), which is all a failure needs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/sqlite/backend.hpp"

namespace drovek {

// A running job together with the worker that holds its claim.
struct ClaimedJob {
  Job job;
  std::string owner;
};

// Running jobs with started_at + timeout_ms before `now`.
Result<std::vector<Job>> sqlite_list_running_jobs(const SqliteBackend& backend, std::int64_t now,
                                                  const std::optional<std::string>& namespace_);
// Running jobs whose claim is held by a worker outside `live_workers`. A
// running job without a claim is not returned, nor a claim whose job is not
// running. An empty list of live workers finds nothing.
Result<std::vector<ClaimedJob>> sqlite_find_unclaimed_running_jobs(const SqliteBackend& backend,
                                                                   const std::vector<std::string>& live_workers,
                                                                   const std::optional<std::string>& namespace_);

}  // namespace drovek
