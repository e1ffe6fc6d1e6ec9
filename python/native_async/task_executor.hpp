#pragma once
// Runs one synchronous job of the native pool on the calling thread, which
// Python did not create, and sends exactly one result for it.
#include "python/bind/python.hpp"

#include <string>

#include "core/storage/job.hpp"
#include "python/execution_pool.hpp"
#include "python/native_async/shared_ref.hpp"

namespace drovek::python {

void native_async_execute(const SharedPyRef& task_registry, const SharedPyRef& retry_filters, const Job& job,
                          ResultSender& results);

// The error text of a caught exception; never fails. Needs the lock.
std::string encode_task_error(PyObject* type, PyObject* value, PyObject* traceback);

// Whether a failure of `task_name` with an exception of `type` is retried,
// after the task's "dont_retry_on" and "retry_on" lists. Needs the lock.
bool should_retry(PyObject* retry_filters, const std::string& task_name, PyObject* type);

}  // namespace drovek::python
