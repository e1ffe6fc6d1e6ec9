#pragma once
// Per-queue dispatch settings given to run_worker as JSON text. Nothing here
// fails: unusable text or values count as absent.
#include <optional>
#include <string>

#include "core/scheduler/state.hpp"

namespace drovek::python {

void read_queue_configs(scheduler::SchedulerState& state, const std::optional<std::string>& text);

}  // namespace drovek::python
