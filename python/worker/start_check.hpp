#pragma once
// The worker's start check for its pool: a job starts only under a claim
// the worker can still vouch for (core/scheduler/start_check.hpp).
#include <memory>

#include "core/scheduler/state.hpp"
#include "python/native_async/pool.hpp"

namespace drovek::python {

StartCheck start_check_for(std::shared_ptr<scheduler::SchedulerState> state);

}  // namespace drovek::python
