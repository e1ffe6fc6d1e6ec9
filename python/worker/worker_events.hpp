#pragma once
// Tells the package what finalizing a result did: a job event through the
// queue object's `_emit_event`, then the hooks of the task's middlewares.
#include "core/scheduler/job_result.hpp"

namespace drovek::python {

// Needs the interpreter lock. Never raises: a failure is logged.
void dispatch_worker_events(const scheduler::JobOutcome& outcome);

}  // namespace drovek::python
