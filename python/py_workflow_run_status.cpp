/*
 * Joins a stored run and its nodes into one compact snapshot for Python. workflow_run_status keeps
 * four facts per node and leaves out the rest, and create_py_workflow_run_status wraps the result.
 * The nodes are not exposed as a field: Python gets them through node_statuses, which builds a
 * dict from the stored vector at each call.
 */
#include "python/py_workflow_run_status.hpp"

#include <fmt/format.h>

#include "python/bind/class_builder.hpp"
#include "python/py_queue/dict_builder.hpp"

namespace drovek::python {

PyWorkflowRunStatus workflow_run_status(workflows::WorkflowRun run, std::vector<workflows::WorkflowNode> nodes) {
  PyWorkflowRunStatus status{
      .run_id = std::move(run.id),
      .state = std::string(workflows::run_state_display(run.state)),
      .started_at = run.started_at,
      .completed_at = run.completed_at,
      .error = std::move(run.error),
      .nodes = {},
  };
  status.nodes.reserve(nodes.size());
  for (workflows::WorkflowNode& node : nodes) {
    // The values are matched by position: name, status, job id, error. The last two have the same
    // type, so swapping them would compile and mix them up.
    status.nodes.push_back({std::move(node.node_name), std::string(workflows::node_status_text(node.status)),
                            std::move(node.job_id), std::move(node.error)});
  }
  return status;
}

namespace {

// {node name: {"status", "job_id", "error"}}, a new dict on every call.
bind::Ref node_statuses(const PyWorkflowRunStatus& status) {
  // Being new each time, the dict can be changed by the caller without altering the snapshot.
  bind::Ref dict = bind::check(PyDict_New());
  for (const PyWorkflowNodeState& node : status.nodes) {
    bind::Ref entry = DictBuilder().set("status", node.status).set("job_id", node.job_id).set("error", node.error).take();
    // PyDict_SetItem takes its own references, so the key and entry Refs release theirs as usual.
    // Should two nodes share a name, the later entry replaces the earlier one but keeps its place
    // in the order.
    bind::check_status(PyDict_SetItem(dict.get(), bind::to_py(node.node_name).get(), entry.get()));
  }
  return dict;
}

// Prints the number of nodes, not their states, so the text stays short for a large run.
std::string status_repr(const PyWorkflowRunStatus& status) {
  return fmt::format("PyWorkflowRunStatus(run_id='{}', state='{}', nodes={})", status.run_id, status.state,
                     status.nodes.size());
}

PyTypeObject* build() {
  using Status = PyWorkflowRunStatus;
  return bind::ClassBuilder<Status>("PyWorkflowRunStatus", "Snapshot of a workflow run's state and per-node status.")
      .field<&Status::run_id>("run_id")
      .field<&Status::state>("state")
      .field<&Status::started_at>("started_at")
      .field<&Status::completed_at>("completed_at")
      .field<&Status::error>("error")
      .method<&node_statuses>(
          "node_statuses($self)\n--\n\n"
          "The state of each node, keyed by node name in the order the store listed them:\n"
          "a new dict of {\"status\": str, \"job_id\": str | None, \"error\": str | None} per node.")
      .repr<&status_repr>()
      .build();
}

}  // namespace

PyTypeObject* py_workflow_run_status_type() {
  // A plain pointer, not a function-local static: building runs Python code,
  // and a static's guard could deadlock against the interpreter lock.
  static PyTypeObject* type = nullptr;
  // Built once, on the first request, then reused for each snapshot.
  if (type == nullptr) type = build();
  return type;
}

bind::Ref create_py_workflow_run_status(PyWorkflowRunStatus status) {
  return bind::create_instance(py_workflow_run_status_type(), std::move(status));
}

}  // namespace drovek::python
