#pragma once
// The classes of the worker layer that the module registers, each defined
// in a file of its own.
#include "python/bind/python.hpp"

namespace drovek::python {

PyTypeObject* py_task_config_type();
PyTypeObject* executor_type();
PyTypeObject* py_result_sender_type();
PyTypeObject* py_job_permit_type();

}  // namespace drovek::python
