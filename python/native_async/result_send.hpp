#pragma once
// Sending a finished job's result from a thread that may wait: the channel
// has no waiting send, so a full channel is retried with a short back-off
// until there is room or it closes.
#include "python/execution_pool.hpp"

namespace drovek::python {

// A closed channel drops the result: the worker loop that would have
// finalized it is gone.
void send_result_waiting(ResultSender& sender, scheduler::JobResult result);

}  // namespace drovek::python
