#pragma once
// A result that names no claim. Every pool of a worker hands back the claim
// its job was dispatched under, so such a result is a fault of the pool
// that built it, never a run taken back: its outcome cannot be stored (the
// store would apply it whoever runs the job now), and its job must not stay
// Running under this worker's claim for as long as the worker lives. The
// job goes back to its queue without spending a retry, under the claim this
// worker holds it by and only while it still runs under that claim, so
// that a later claim of it, here or elsewhere, stands.
#include <string>

#include "core/error.hpp"
#include "core/scheduler/state.hpp"

namespace drovek::scheduler {

// Puts the job back and lets go of what this worker holds of it. The
// answer is the error the result's outcome entry holds: it names the fault
// and says what became of the job.
CoreError put_back_claimless(SchedulerState& state, const std::string& job_id);

}  // namespace drovek::scheduler
