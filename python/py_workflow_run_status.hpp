#pragma once
// PyWorkflowRunStatus: a read-only snapshot of a run's state with the
// compact state of each of its nodes.
#include "python/bind/python.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/workflows/records.hpp"
#include "python/bind/ref.hpp"

namespace drovek::python {

struct PyWorkflowNodeState {
  std::string node_name;
  std::string status;
  std::optional<std::string> job_id;
  std::optional<std::string> error;
};

struct PyWorkflowRunStatus {
  std::string run_id;
  std::string state;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> error;
  // In the order the store listed the nodes.
  std::vector<PyWorkflowNodeState> nodes;
};

// Needs no interpreter lock.
PyWorkflowRunStatus workflow_run_status(workflows::WorkflowRun run, std::vector<workflows::WorkflowNode> nodes);

PyTypeObject* py_workflow_run_status_type();
bind::Ref create_py_workflow_run_status(PyWorkflowRunStatus status);

}  // namespace drovek::python
