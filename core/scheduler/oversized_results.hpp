#pragma once
// A run whose result the store cannot keep and give back
// (core/storage/value_limits.hpp) has run: running it again would make the
// same result. Its success becomes a failure that is not retried, so the
// job goes to the dead letters once, with an error naming the result's
// size and the limit, rather than failing its completion at every try.
#include <vector>

#include "core/scheduler/job_result.hpp"
#include "core/scheduler/state.hpp"

namespace drovek::scheduler {

// Turns each such success among `results` into that failure. When the
// store cannot say its limit (unreachable), the results stay as they are:
// their store call fails as well and is tried again.
void fail_oversized_results(const SchedulerState& state, std::vector<JobResult>& results);
void fail_oversized_result(const SchedulerState& state, JobResult& result);

}  // namespace drovek::scheduler
