#pragma once
// Returning a job the pool received but never started: it goes back to
// Pending at once, its execution claim and its in-flight entry let go, so
// that this or any other worker takes it up again without waiting for
// recovery. No retry is spent: the job did not run.
#include <memory>

#include "core/scheduler/state.hpp"
#include "python/native_async/pool.hpp"

namespace drovek::python {

GiveBackJob give_back_to(std::shared_ptr<scheduler::SchedulerState> state);

}  // namespace drovek::python
