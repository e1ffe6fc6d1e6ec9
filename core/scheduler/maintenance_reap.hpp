#pragma once
// The reap step of maintenance: what keeps the store consistent while
// workers come and go. Pending jobs past their expiry are finished, expired
// locks and the hour-old execution claims of jobs no longer running removed,
// what the store keeps to count its jobs rebuilt where it was lost,
// running jobs past their time-out failed, and the jobs of workers that
// stopped heartbeating (or of none) taken over and failed. Failures go through the result handler, as if a pool had
// reported them, so retries and dead letters follow the task's settings.
#include <cstdint>

#include "core/scheduler/state.hpp"

namespace drovek::scheduler {

// Each storage failure is logged and ends only its own sub-step; the next
// reap tries again.
void run_reap_step(SchedulerState& state, std::int64_t now);

// A worker that starts under the id of one that crashed finds the jobs that
// one held still Running under its claims, which its own heartbeats now keep
// looking alive. Before it claims anything it fails them as orphans, so they
// are retried at once instead of never. Two processes must therefore never
// run under one worker id at the same time.
void recover_previous_run(SchedulerState& state);

}  // namespace drovek::scheduler
