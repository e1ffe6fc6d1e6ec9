/*
 * Tests whether a run's nodes are all final or any has failed, and closes a run that is still
 * open; `finish_run` does not look at the nodes, so its caller picks the state first.
 */
#include "python/py_queue/workflow_ops/run_finish.hpp"

#include <algorithm>
#include <array>

namespace drovek::python {

using workflows::WorkflowNode;
using workflows::WorkflowRunState;

bool all_nodes_terminal(const std::vector<WorkflowNode>& nodes) {
  return std::all_of(nodes.begin(), nodes.end(), [](const WorkflowNode& node) { return is_terminal(node.status); });
}

// Only Failed counts, not other final statuses, and a run without nodes gives false.
bool any_node_failed(const std::vector<WorkflowNode>& nodes) {
  return std::any_of(nodes.begin(), nodes.end(),
                     [](const WorkflowNode& node) { return node.status == workflows::WorkflowNodeStatus::Failed; });
}

Result<bool> finish_run(const workflows::WorkflowStore& store, const std::string& run_id, WorkflowRunState state,
                        const std::optional<std::string>& error, std::int64_t now) {
  static constexpr std::array kOpen{WorkflowRunState::Pending, WorkflowRunState::Running, WorkflowRunState::Paused};
  return store.change_run_state(run_id, kOpen, state, error, now);
}

}  // namespace drovek::python
