#pragma once
// Enqueues the periodic tasks that have come due and moves each schedule on.
#include <cstdint>

#include "core/result.hpp"
#include "core/scheduler/state.hpp"

namespace drovek::scheduler {

// True once the due tasks were read, even when none was due. Every failure
// is logged here and ends only the task it belongs to; a task whose enqueue
// or next-run computation fails keeps its schedule and is due again next
// time. Never returns an error.
Result<bool> run_periodic_step(SchedulerState& state, std::int64_t now);

}  // namespace drovek::scheduler
