#include "python/py_workflow_handle.hpp"

#include <fmt/format.h>

#include "python/bind/class_builder.hpp"

namespace drovek::python {

namespace {

std::string handle_repr(const PyWorkflowHandle& handle) {
  return fmt::format("PyWorkflowHandle(run_id='{}', name='{}')", handle.run_id, handle.name);
}

PyTypeObject* build() {
  return bind::ClassBuilder<PyWorkflowHandle>(
             "PyWorkflowHandle",
             "Opaque handle returned from `PyQueue::submit_workflow`.")
      .field<&PyWorkflowHandle::run_id>("run_id")
      .field<&PyWorkflowHandle::name>("name")
      .field<&PyWorkflowHandle::definition_id>("definition_id")
      .repr<&handle_repr>()
      .build();
}

}  // namespace

PyTypeObject* py_workflow_handle_type() {
  // A plain pointer, not a function-local static: building runs Python code,
  // and a static's guard could deadlock against the interpreter lock.
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = build();
  return type;
}

bind::Ref create_py_workflow_handle(PyWorkflowHandle handle) {
  return bind::create_instance(py_workflow_handle_type(), std::move(handle));
}

}  // namespace drovek::python
