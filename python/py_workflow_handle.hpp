#pragma once
// PyWorkflowHandle: what a submission hands back, naming the run it started.
#include "python/bind/python.hpp"

#include <string>

#include "python/bind/ref.hpp"

namespace drovek::python {

struct PyWorkflowHandle {
  std::string run_id;
  std::string name;
  std::string definition_id;
};

PyTypeObject* py_workflow_handle_type();
bind::Ref create_py_workflow_handle(PyWorkflowHandle handle);

}  // namespace drovek::python
