#pragma once
// The reap step of maintenance: what keeps the store consistent while
// workers come and go. Pending jobs past their expiry are finished, expired
// locks and hour-old execution claims removed, running jobs past their
// time-out failed, and the jobs of workers that stopped heartbeating taken
// over and failed. Failures go through the result handler, as if a pool had
// reported them, so retries and dead letters follow the task's settings.
#include <cstdint>

#include "core/scheduler/state.hpp"

namespace drovek::scheduler {

// Each storage failure is logged and ends only its own sub-step; the next
// reap tries again.
void run_reap_step(SchedulerState& state, std::int64_t now);

}  // namespace drovek::scheduler
