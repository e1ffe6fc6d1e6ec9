// The states of whole runs: finishing one, the overrides of the workflow
// layer (failures allowed, compensation) and cancelling a run with every
// sub-workflow run below it.
#include <array>
#include <unordered_set>
#include <vector>

#include "core/log.hpp"
#include "core/time.hpp"
#include "python/bind/gil.hpp"
#include "python/py_queue/method_groups.hpp"
#include "python/py_queue/workflow_ops/cascade_skip.hpp"
#include "python/py_queue/workflow_ops/run_finish.hpp"
#include "python/py_queue/workflow_ops/run_lock.hpp"
#include "python/py_queue/workflow_ops/store_slot.hpp"

namespace drovek::python {

namespace {

using workflows::WorkflowNode;
using workflows::WorkflowRun;
using workflows::WorkflowRunState;
using workflows::WorkflowStore;

constexpr std::string_view kTarget = "drovek::workflow::lifecycle";

constexpr std::string_view kChildFailed = "fan-out child failed";

// A run failed by a fan-out's call carries "fan-out child failed", whichever
// of its failed nodes (the call's, the parent's) the store lists first; any
// other failed run the error of its first failed node (a rejected gate's
// reason, an expansion's error).
std::optional<std::string> run_error(const std::vector<WorkflowNode>& nodes) {
  std::optional<std::string> first;
  for (const WorkflowNode& node : nodes) {
    if (node.status != workflows::WorkflowNodeStatus::Failed) continue;
    if (node.fan_out_count && node.error == kChildFailed) return std::string(kChildFailed);
    if (!first) first = node.error.value_or(std::string(kChildFailed));
  }
  return first;
}

Result<std::optional<WorkflowRunState>> finalize(const WorkflowStore& store, const std::string& run_id) {
  DROVEK_TRY_ASSIGN(const std::vector<WorkflowNode> nodes, store.list_nodes(run_id));
  if (!all_nodes_terminal(nodes)) return std::optional<WorkflowRunState>();
  const std::optional<std::string> error = run_error(nodes);
  const bool failed = error.has_value();
  const WorkflowRunState state = failed ? WorkflowRunState::Failed : WorkflowRunState::Completed;
  DROVEK_TRY_ASSIGN(const bool moved, finish_run(store, run_id, state, error, now_ms()));
  return moved ? std::optional<WorkflowRunState>(state) : std::nullopt;
}

std::optional<std::string> finalize_run_if_terminal(const PyQueue& queue, std::string run_id) {
  std::shared_ptr<const WorkflowStore> store = workflow_store(queue);
  const std::optional<WorkflowRunState> state = bind::unwrap_without_gil([&] { return finalize(*store, run_id); });
  if (!state) return std::nullopt;
  return std::string(run_state_display(*state));
}

void set_run_state(const PyQueue& queue, const std::string& run_id, WorkflowRunState state,
                   const std::optional<std::string>& error, std::optional<std::int64_t> completed_at) {
  std::shared_ptr<const WorkflowStore> store = workflow_store(queue);
  bind::unwrap_without_gil([&]() -> Status {
    return store->update_run_state(run_id, state, error, completed_at);
  });
}

void set_workflow_run_completed_with_failures(const PyQueue& queue, std::string run_id) {
  set_run_state(queue, run_id, WorkflowRunState::CompletedWithFailures, std::nullopt, std::nullopt);
}

void set_workflow_run_compensating(const PyQueue& queue, std::string run_id) {
  set_run_state(queue, run_id, WorkflowRunState::Compensating, std::nullopt, std::nullopt);
}

void set_workflow_run_compensated(const PyQueue& queue, std::string run_id, std::int64_t completed_at) {
  set_run_state(queue, run_id, WorkflowRunState::Compensated, std::nullopt, completed_at);
}

void set_workflow_run_compensation_failed(const PyQueue& queue, std::string run_id, std::int64_t completed_at,
                                          std::optional<std::string> error) {
  set_run_state(queue, run_id, WorkflowRunState::CompensationFailed, error, completed_at);
}

// A run is cancelled before its pending steps are skipped: a step finishing
// meanwhile then finds the run over and cannot finish it as completed or
// failed. A run already final keeps its state; one already cancelled has
// its steps skipped again, for those stored since (a fan-out's calls
// stored while it was cancelled). A step whose job has started is left to
// its job's report, so that it keeps what really ran; the cancel has made
// the run watched, and trackers report such steps of watched runs. So is a
// step without a job while a tracker may be making its job: skipped then,
// a call that runs before its job is stamped on it would keep no outcome.
// A tracker cancels a watched run again while it has such steps; once made,
// their jobs are cancelled, or reported where they had started.
Result<bool> cancel_one(const PyQueue& queue, const WorkflowStore& store, const std::string& run_id,
                        std::int64_t now) {
  static constexpr std::array kOpen{WorkflowRunState::Pending, WorkflowRunState::Running, WorkflowRunState::Paused,
                                    WorkflowRunState::Compensating};
  DROVEK_TRY_ASSIGN(const bool cancelled,
                    store.change_run_state(run_id, kOpen, WorkflowRunState::Cancelled, std::nullopt, now));
  if (!cancelled) {
    DROVEK_TRY_ASSIGN(const std::optional<WorkflowRun> run, store.get_run(run_id));
    if (!run || run->state != WorkflowRunState::Cancelled) return false;
  }
  // Asked before the nodes are read: jobs made until then are stamped in
  // what is read, and a tracker that takes the lock since finds the run over.
  DROVEK_TRY_ASSIGN(const bool none_being_made, no_job_being_made(queue.backend, run_id));
  DROVEK_TRY_ASSIGN(std::vector<WorkflowNode> nodes, store.list_nodes(run_id));
  if (!none_being_made) std::erase_if(nodes, [](const WorkflowNode& node) { return !node.job_id; });
  skip_pending_nodes(queue.backend, store, run_id, nodes, queue.namespace_, true);
  return cancelled;
}

// Depth first over the sub-workflow runs that are not over yet; each run
// once, even where parent links form a cycle.
Status cancel_tree(const PyQueue& queue, const WorkflowStore& store, const std::string& root) {
  const std::int64_t now = now_ms();
  std::vector<std::string> stack{root};
  std::unordered_set<std::string> visited;
  while (!stack.empty()) {
    std::string run_id = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(run_id).second) continue;
    DROVEK_TRY(cancel_one(queue, store, run_id, now));
    Result<std::vector<WorkflowRun>> children = store.list_child_runs(run_id);
    if (!children.ok()) {
      log::warn(kTarget, "[drovek] get_child_workflow_runs({}) failed during cancel: {}", run_id,
                children.error().to_string());
      continue;
    }
    for (WorkflowRun& child : children.value()) {
      if (!is_final(child.state) && !visited.contains(child.id)) stack.push_back(std::move(child.id));
    }
  }
  return {};
}

void cancel_workflow_run(const PyQueue& queue, std::string run_id) {
  std::shared_ptr<const WorkflowStore> store = workflow_store(queue);
  bind::unwrap_without_gil([&] { return cancel_tree(queue, *store, run_id); });
}

}  // namespace

void add_workflow_lifecycle_methods(QueueClass& queue_class) {
  queue_class
      .method<&finalize_run_if_terminal>(
          "finalize_run_if_terminal($self, run_id)\n--\n\n"
          "Finish a run whose nodes are all terminal: 'failed' when one failed, else\n"
          "'completed'. Returns the state to the one caller that finished the run;\n"
          "None while nodes are open, for a run already over and for a missing run.")
      .method<&set_workflow_run_completed_with_failures>(
          "set_workflow_run_completed_with_failures($self, run_id)\n--\n\n"
          "Mark a run that continued past failures completed_with_failures.")
      .method<&set_workflow_run_compensating>(
          "set_workflow_run_compensating($self, run_id)\n--\n\nMark a run compensating; its error is cleared.")
      .method<&set_workflow_run_compensated>(
          "set_workflow_run_compensated($self, run_id, completed_at)\n--\n\n"
          "Mark a run compensated at completed_at (ms since the epoch).")
      .method<&set_workflow_run_compensation_failed>(
          "set_workflow_run_compensation_failed($self, run_id, completed_at, error=None)\n--\n\n"
          "Mark a run's compensation failed at completed_at (ms since the epoch).")
      .method<&cancel_workflow_run>(
          "cancel_workflow_run($self, run_id)\n--\n\n"
          "Cancel a run and its sub-workflow runs that are not over: steps not started\n"
          "are skipped with their jobs cancelled; steps whose job has started run on\n"
          "and record their outcome. A step whose job a worker is making meanwhile is\n"
          "left to the workers, which skip it once its job is made, or record its\n"
          "outcome where the job had started. A run already over keeps its state; one\n"
          "already cancelled has its steps not started skipped again.");
}

}  // namespace drovek::python
