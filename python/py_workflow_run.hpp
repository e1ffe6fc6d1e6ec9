#pragma once
// PyWorkflowRun: a read-only snapshot of one stored workflow run, its state
// as text so that the shape Python sees stays the same when states are added.
#include "python/bind/python.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/workflows/records.hpp"
#include "python/bind/ref.hpp"

namespace drovek::python {

struct PyWorkflowRun {
  std::string id;
  std::string definition_id;
  std::string state;
  std::optional<std::string> params;
  std::optional<std::string> error;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> parent_node_name;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  std::int64_t created_at = 0;
};

// Needs no interpreter lock.
PyWorkflowRun workflow_run_to_py(workflows::WorkflowRun run);
std::vector<PyWorkflowRun> workflow_runs_to_py(std::vector<workflows::WorkflowRun> runs);

PyTypeObject* py_workflow_run_type();
bind::Ref create_py_workflow_run(PyWorkflowRun run);
// A Python list of new PyWorkflowRun objects, in the given order.
bind::Ref py_workflow_run_list(std::vector<PyWorkflowRun> runs);

}  // namespace drovek::python
