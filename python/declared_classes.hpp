#pragma once
// The classes whose behaviour belongs to the worker and workflow layers.
// They are registered with their documentation so the module's surface is
// complete; their constructors, methods and attributes arrive with those
// layers, and until then none of them can be instantiated.
#include "python/bind/python.hpp"

namespace drovek::python {

PyTypeObject* py_task_config_type();
PyTypeObject* executor_type();
PyTypeObject* py_result_sender_type();
PyTypeObject* py_job_permit_type();
PyTypeObject* py_workflow_builder_type();
PyTypeObject* py_workflow_handle_type();
PyTypeObject* py_workflow_run_status_type();
PyTypeObject* py_workflow_run_type();
PyTypeObject* py_workflow_run_node_type();

}  // namespace drovek::python
