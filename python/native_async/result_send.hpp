#pragma once
// Sending a finished job's result from a thread that may wait: a full
// channel holds the send until a receiver takes an item.
#include "python/execution_pool.hpp"

namespace drovek::python {

// A closed channel drops the result: the worker loop that would have
// finalized it is gone.
inline void send_result_waiting(ResultSender& sender, scheduler::JobResult result) {
  (void)sender.send(std::move(result));
}

}  // namespace drovek::python
