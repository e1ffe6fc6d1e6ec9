#pragma once
// The reap step of maintenance: what keeps the store consistent while
// workers come and go. Pending jobs past their expiry are finished, expired
// locks and hour-old execution claims removed, running jobs past their
// time-out failed, and the jobs of workers that stopped heartbeating taken
// over and failed. Failures go through the result handler, as if a pool had
// reported them, so retries and dead letters follow the task's settings.
#include <cstdint>

#include "core/scheduler/job_result.hpp"
#include "core/scheduler/state.hpp"

namespace drovek::scheduler {

// A claim older than this belongs to no job that still needs it.
inline constexpr std::int64_t kStaleClaimAgeMs = 3'600'000;
// A worker is live while its last heartbeat is at most this old.
inline constexpr std::int64_t kWorkerLivenessMs = 30'000;

// Each storage failure is logged and ends only its own sub-step; the next
// reap tries again.
void run_reap_step(SchedulerState& state, std::int64_t now);

FailureResult timeout_result(const Job& job);
FailureResult orphan_result(const Job& job, const std::string& dead_owner);

}  // namespace drovek::scheduler
