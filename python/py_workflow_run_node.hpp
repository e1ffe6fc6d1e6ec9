#pragma once
// PyWorkflowRunNode: a read-only snapshot of one node of a run, with its
// compensation detail, as the dashboard's run detail shows it.
#include "python/bind/python.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/workflows/records.hpp"
#include "python/bind/ref.hpp"

namespace drovek::python {

struct PyWorkflowRunNode {
  std::string node_name;
  std::string status;
  std::optional<std::string> job_id;
  std::optional<std::string> result_hash;
  std::optional<std::string> error;
  std::optional<std::string> compensation_job_id;
  std::optional<std::string> compensation_error;
  std::optional<std::int32_t> fan_out_count;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  std::optional<std::int64_t> compensation_started_at;
  std::optional<std::int64_t> compensation_completed_at;
};

// Needs no interpreter lock. The node's id, run id and fan-in data are not
// carried.
PyWorkflowRunNode workflow_node_to_py(workflows::WorkflowNode node);
std::vector<PyWorkflowRunNode> workflow_nodes_to_py(std::vector<workflows::WorkflowNode> nodes);

PyTypeObject* py_workflow_run_node_type();
// A Python list of new PyWorkflowRunNode objects, in the given order.
bind::Ref py_workflow_run_node_list(std::vector<PyWorkflowRunNode> nodes);

}  // namespace drovek::python
