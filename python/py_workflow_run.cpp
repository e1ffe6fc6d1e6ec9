/*
 * Carries stored workflow runs to Python in two stages. workflow_run_to_py and its vector form
 * move a record's contents into a plain PyWorkflowRun; create_py_workflow_run or
 * py_workflow_run_list then wraps such values in Python instances. Only the second stage makes
 * Python objects, so it must run with the interpreter lock held.
 */
#include "python/py_workflow_run.hpp"

#include <fmt/format.h>

#include "python/bind/class_builder.hpp"

namespace drovek::python {

PyWorkflowRun workflow_run_to_py(workflows::WorkflowRun run) {
  // The run is taken by value, so its texts can be moved out instead of copied. The state becomes
  // a string owned by the snapshot, and an empty optional stays empty.
  return PyWorkflowRun{
      .id = std::move(run.id),
      .definition_id = std::move(run.definition_id),
      .state = std::string(workflows::run_state_display(run.state)),
      .params = std::move(run.params),
      .error = std::move(run.error),
      .parent_run_id = std::move(run.parent_run_id),
      .parent_node_name = std::move(run.parent_node_name),
      .started_at = run.started_at,
      .completed_at = run.completed_at,
      .created_at = run.created_at,
  };
}

std::vector<PyWorkflowRun> workflow_runs_to_py(std::vector<workflows::WorkflowRun> runs) {
  std::vector<PyWorkflowRun> out;
  out.reserve(runs.size());
  // The reference is not const so that each run can be moved from; the order is kept.
  for (workflows::WorkflowRun& run : runs) out.push_back(workflow_run_to_py(std::move(run)));
  return out;
}

namespace {

std::string run_repr(const PyWorkflowRun& run) {
  return fmt::format("PyWorkflowRun(id='{}', state='{}')", run.id, run.state);
}

PyTypeObject* build() {
  return bind::ClassBuilder<PyWorkflowRun>(
             "PyWorkflowRun",
             "One workflow run, as a row of the dashboard's run listing.\n\n"
             "The state is text (\"pending\", \"running\", \"completed\", ...), so the shape stays\n"
             "the same when new states are added. Instants are milliseconds since the epoch.")
      .field<&PyWorkflowRun::id>("id")
      .field<&PyWorkflowRun::definition_id>("definition_id")
      .field<&PyWorkflowRun::state>("state")
      .field<&PyWorkflowRun::params>("params")
      .field<&PyWorkflowRun::error>("error")
      .field<&PyWorkflowRun::parent_run_id>("parent_run_id")
      .field<&PyWorkflowRun::parent_node_name>("parent_node_name")
      .field<&PyWorkflowRun::started_at>("started_at")
      .field<&PyWorkflowRun::completed_at>("completed_at")
      .field<&PyWorkflowRun::created_at>("created_at")
      .repr<&run_repr>()
      .build();
}

}  // namespace

PyTypeObject* py_workflow_run_type() {
  // A plain pointer, not a function-local static: building runs Python code,
  // and a static's guard could deadlock against the interpreter lock.
  static PyTypeObject* type = nullptr;
  // The type is made on first use and kept, so every instance shares it.
  if (type == nullptr) type = build();
  return type;
}

bind::Ref create_py_workflow_run(PyWorkflowRun run) {
  return bind::create_instance(py_workflow_run_type(), std::move(run));
}

bind::Ref py_workflow_run_list(std::vector<PyWorkflowRun> runs) {
  // The list starts at full length with null slots, and each must be filled before Python code
  // sees it. If creating an object throws part way, the Ref drops the list, and freeing a list
  // copes with null slots.
  bind::Ref list = bind::check(PyList_New(static_cast<Py_ssize_t>(runs.size())));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // PyList_SET_ITEM steals the reference, hence release(): a Ref that kept it would drop the
    // object once too often.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), create_py_workflow_run(std::move(runs[i])).release());
  }
  return list;
}

}  // namespace drovek::python
