#pragma once
// The groups of worker methods that add_worker_methods puts on PyQueue.
#include "python/py_queue/method_groups.hpp"

namespace drovek::python {

void add_heartbeat_method(QueueClass& queue_class);
void add_worker_registry_methods(QueueClass& queue_class);

}  // namespace drovek::python
