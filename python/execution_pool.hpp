#pragma once
// The pool a queue's running worker uses, for a cancellation to reach it.
#include "core/util/per_process.hpp"
#include "core/util/shared_slot.hpp"
#include "core/worker/execution_pool.hpp"

namespace drovek::python {

using worker::DispatchReceiver;
using worker::ExecutionPool;
using worker::ResultSender;

// Shared between the queue and the worker loop, which may run on another
// thread. A forked child has no pool of its parent's running (its threads
// did not come along), and starts with an empty slot of its own.
using ActivePoolSlot = util::PerProcess<util::SharedSlot<ExecutionPool>>;

}  // namespace drovek::python
