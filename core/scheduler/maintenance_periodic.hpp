#pragma once
// Enqueues the periodic tasks that have come due and moves each schedule on.
#include <cstdint>

#include "core/result.hpp"
#include "core/scheduler/state.hpp"

namespace drovek::scheduler {

// True when the step did work.
Result<bool> run_periodic_step(SchedulerState& state, std::int64_t now);

}  // namespace drovek::scheduler
