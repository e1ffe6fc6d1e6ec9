#pragma once
// Purges what has outlived its retention window and publishes what was kept.
#include <cstdint>

#include "core/result.hpp"
#include "core/scheduler/state.hpp"

namespace drovek::scheduler {

// True when the step did work.
Result<bool> run_retention_step(SchedulerState& state, std::int64_t now);

}  // namespace drovek::scheduler
