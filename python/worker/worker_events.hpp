#pragma once
// Tells the package what finalizing a result did: a job event through the
// queue object's `_emit_event`, then the hooks of the task's middlewares.
#include "core/scheduler/job_result.hpp"

namespace drovek::python {

// Needs the interpreter lock. A failure is logged, except an exception that
// is not an Exception (a KeyboardInterrupt raised by Ctrl-C while a listener
// or hook runs, a SystemExit): that one is left pending and thrown, so that
// it stops the worker as it would anywhere else in the loop.
void dispatch_worker_events(const scheduler::JobOutcome& outcome);

}  // namespace drovek::python
