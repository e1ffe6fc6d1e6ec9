/*
 * Carries the stored nodes of a workflow run to Python as a list of snapshot objects.
 * workflow_node_to_py moves one record into a plain PyWorkflowRunNode, workflow_nodes_to_py does
 * so for a whole run, and py_workflow_run_node_list wraps the results in Python instances. The
 * conversions make no Python objects, so a caller can finish them first and take the interpreter
 * lock just for the list.
 */
#include "python/py_workflow_run_node.hpp"

#include <fmt/format.h>

#include "python/bind/class_builder.hpp"

namespace drovek::python {

PyWorkflowRunNode workflow_node_to_py(workflows::WorkflowNode node) {
  // Texts are moved out of the by-value record, while the count and the instants are copied. The
  // status is turned into its text here, so Python sees a string and not an enum number.
  // Initializers must follow the order of the struct's members, or the code does not compile.
  return PyWorkflowRunNode{
      .node_name = std::move(node.node_name),
      .status = std::string(workflows::node_status_text(node.status)),
      .job_id = std::move(node.job_id),
      .result_hash = std::move(node.result_hash),
      .error = std::move(node.error),
      .compensation_job_id = std::move(node.compensation_job_id),
      .compensation_error = std::move(node.compensation_error),
      .fan_out_count = node.fan_out_count,
      .started_at = node.started_at,
      .completed_at = node.completed_at,
      .compensation_started_at = node.compensation_started_at,
      .compensation_completed_at = node.compensation_completed_at,
  };
}

std::vector<PyWorkflowRunNode> workflow_nodes_to_py(std::vector<workflows::WorkflowNode> nodes) {
  std::vector<PyWorkflowRunNode> out;
  out.reserve(nodes.size());
  // Each record is moved from, which leaves the vector's elements hollow; it is this function's
  // own parameter, so no caller's copy is touched unless it was moved in.
  for (workflows::WorkflowNode& node : nodes) out.push_back(workflow_node_to_py(std::move(node)));
  return out;
}

namespace {

// Shows just the name and the status, enough to tell nodes apart in a printed list.
std::string node_repr(const PyWorkflowRunNode& node) {
  return fmt::format("PyWorkflowRunNode(node_name='{}', status='{}')", node.node_name, node.status);
}

PyTypeObject* build() {
  using Node = PyWorkflowRunNode;
  return bind::ClassBuilder<Node>(
             "PyWorkflowRunNode",
             "One node entry for the dashboard ``/api/workflows/runs/{run_id}`` detail view.\n\n"
             "Includes compensation columns (added in 0.13.0) so the dashboard can show\n"
             "\"this node was compensated at ts, comp job xxx\" without an extra query.")
      .field<&Node::node_name>("node_name")
      .field<&Node::status>("status")
      .field<&Node::job_id>("job_id")
      .field<&Node::result_hash>("result_hash")
      .field<&Node::error>("error")
      .field<&Node::compensation_job_id>("compensation_job_id")
      .field<&Node::compensation_error>("compensation_error")
      .field<&Node::fan_out_count>("fan_out_count")
      .field<&Node::started_at>("started_at")
      .field<&Node::completed_at>("completed_at")
      .field<&Node::compensation_started_at>("compensation_started_at")
      .field<&Node::compensation_completed_at>("compensation_completed_at")
      .repr<&node_repr>()
      .build();
}

}  // namespace

PyTypeObject* py_workflow_run_node_type() {
  // A plain pointer, not a function-local static: building runs Python code,
  // and a static's guard could deadlock against the interpreter lock.
  static PyTypeObject* type = nullptr;
  // A throwing build assigns nothing, so a later call starts afresh.
  if (type == nullptr) type = build();
  return type;
}

bind::Ref py_workflow_run_node_list(std::vector<PyWorkflowRunNode> nodes) {
  // An empty vector gives an empty list. Otherwise the slots are null until the loop fills them,
  // so the list must not reach Python code before the loop ends.
  bind::Ref list = bind::check(PyList_New(static_cast<Py_ssize_t>(nodes.size())));
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // The slot takes over the new object's only reference; release() gives it up so that the
    // temporary Ref does not drop it.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    bind::create_instance(py_workflow_run_node_type(), std::move(nodes[i])).release());
  }
  return list;
}

}  // namespace drovek::python
