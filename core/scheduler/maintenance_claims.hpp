#pragma once
// The claims check of maintenance: every few seconds a worker compares the
// jobs its claims hold in the store with those it holds itself
// (SchedulerState::held_claims), and puts back in their queues those it
// does not run. Such a job was claimed for this worker by a call whose
// reply never came (a store frozen or cut off long enough that the claim
// gave up on its answer): it reads Running under a live worker's claim,
// which no sweep takes, and would wait for the worker's end. It also marks
// the jobs held here and not started yet whose claims the store no longer
// gives this worker, so that the pool lets go of them unstarted.
#include <cstdint>

#include "core/result.hpp"
#include "core/scheduler/state.hpp"

namespace drovek::scheduler {

// How often the check looks, and how old a claim must be before it is
// taken for one of no run here. Claims are made and registered on the
// scheduler's own thread, which runs the check too, so none is in flight
// while it looks; the grace only keeps a claim of the moment out of it.
inline constexpr std::int64_t kClaimsCheckIntervalMs = 2'000;
inline constexpr std::int64_t kClaimsCheckGraceMs = 2'000;

// Looks once its time has come (SchedulerState::claims_check_at); the number
// of jobs put back. A failure is logged once while it repeats.
std::size_t run_claims_check(SchedulerState& state, std::int64_t now);

}  // namespace drovek::scheduler
