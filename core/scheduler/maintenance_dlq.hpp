#pragma once
// Sends dead letters that have waited long enough back to their queue.
#include <cstdint>

#include "core/result.hpp"
#include "core/scheduler/state.hpp"

namespace drovek::scheduler {

// True when the step did work.
Result<bool> run_dlq_retry_step(SchedulerState& state, std::int64_t now);

}  // namespace drovek::scheduler
