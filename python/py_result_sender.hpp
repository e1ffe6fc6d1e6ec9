#pragma once
// PyResultSender: how the package's asynchronous executor reports coroutine
// jobs into the worker's result channel, without ever waiting.
#include "python/bind/python.hpp"

#include "python/bind/ref.hpp"
#include "python/execution_pool.hpp"

namespace drovek::python {

PyTypeObject* py_result_sender_type();

// Needs the interpreter lock; on failure the sender is dropped.
bind::Ref create_py_result_sender(ResultSender sender);

// `_report_without_claim_for_tests(sender, job_id, task_name)`: offers a
// success of the job that names no claim, as a faulty pool would, so that
// the tests can watch what the worker makes of it. Not part of `__all__`.
void add_result_sender_test_hook(PyObject* module);

}  // namespace drovek::python
