#pragma once
// `_attach_cancel_listener_for_tests(queue, callback)`: fills the queue's
// execution-pool slot with a pool that runs nothing and hands every
// cancellation it receives to `callback(job_id)`, so the Python tests can
// watch what `request_cancel` passes on to a running pool. It is not part
// of `__all__`.
#include "python/bind/python.hpp"

namespace drovek::python {

void add_pool_test_hook(PyObject* module);

}  // namespace drovek::python
