// The decisions of the workflow layer about single nodes, recorded as they
// are made: approval gates, skips, sub-workflow parents and the compensation
// of completed steps. A gate's decision is taken only while the gate waits
// for one; the others are applied from whatever status the node holds.
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/storage/dispatch/jobs.hpp"
#include "core/time.hpp"
#include "python/bind/gil.hpp"
#include "python/py_queue/method_groups.hpp"
#include "python/py_queue/workflow_ops/store_slot.hpp"

namespace drovek::python {

namespace {

using workflows::WorkflowNode;
using workflows::WorkflowNodeStatus;
using workflows::WorkflowStore;

constexpr std::string_view kTarget = "drovek::workflow::nodes";
// How many times a decision is tried on a gate that keeps being opened
// between a refusal and the read that explains it.
constexpr int kDecisionAttempts = 3;

std::string not_waiting(const std::string& run_id, const std::string& node_name,
                        const std::optional<WorkflowNode>& node) {
  const std::string now = node ? fmt::format("it is {}", node_status_text(node->status)) : "no such step";
  return fmt::format("gate '{}' of workflow run {} is not waiting for approval: {}", node_name, run_id, now);
}

// The decision lands only on a gate that waits for one, in the store's one
// conditional write: of two decisions sent at once, one is taken and the
// other refused, and a gate not yet open, or decided, keeps its state. A
// gate found waiting once its decision was refused was opened in between,
// and is decided again. The refusal, or none when the decision was taken.
Result<std::optional<std::string>> decide(const WorkflowStore& store, const std::string& run_id,
                                          const std::string& node_name, bool approved, const std::string& error,
                                          std::int64_t now) {
  for (int attempt = 1;; ++attempt) {
    DROVEK_TRY_ASSIGN(const bool decided, store.decide_gate(run_id, node_name, approved, error, now));
    if (decided) return std::optional<std::string>();
    DROVEK_TRY_ASSIGN(const std::optional<WorkflowNode> node, store.get_node(run_id, node_name));
    if (!node || node->status != WorkflowNodeStatus::WaitingApproval || attempt == kDecisionAttempts) {
      return std::optional<std::string>(not_waiting(run_id, node_name, node));
    }
  }
}

void resolve_workflow_gate(const PyQueue& queue, std::string run_id, std::string node_name, bool approved,
                           std::optional<std::string> error) {
  std::shared_ptr<const WorkflowStore> store = workflow_store(queue);
  const std::int64_t now = now_ms();
  const std::optional<std::string> refusal = bind::unwrap_without_gil(
      [&] { return decide(*store, run_id, node_name, approved, error.value_or("rejected"), now); });
  if (refusal) bind::raise_value_error(*refusal);
}

void fail_workflow_node(const PyQueue& queue, std::string run_id, std::string node_name, std::string error) {
  std::shared_ptr<const WorkflowStore> store = workflow_store(queue);
  bind::unwrap_without_gil([&] { return store->fail_node(run_id, node_name, error); });
}

// The node's skipped status matters more than its job's cancellation, so a
// failed cancel is only logged. A node the run does not have is no error.
Status skip(const PyQueue& queue, const WorkflowStore& store, const std::string& run_id,
            const std::string& node_name) {
  DROVEK_TRY_ASSIGN(const std::optional<WorkflowNode> node, store.get_node(run_id, node_name));
  if (!node) return {};
  if (node->job_id) {
    Result<bool> cancelled = storage_cancel_job(queue.backend, *node->job_id, queue.namespace_);
    if (!cancelled.ok()) {
      log::warn(kTarget, "[drovek] cancel_job({}) failed while skipping node '{}' in run {}: {}", *node->job_id,
                node_name, run_id, cancelled.error().to_string());
    }
  }
  return store.set_node_status(run_id, node_name, WorkflowNodeStatus::Skipped);
}

void skip_workflow_node(const PyQueue& queue, std::string run_id, std::string node_name) {
  std::shared_ptr<const WorkflowStore> store = workflow_store(queue);
  bind::unwrap_without_gil([&] { return skip(queue, *store, run_id, node_name); });
}

// A gate has no job: its skip only ever changes its node, and only while it
// waits, so that a decision landing meanwhile is not overwritten.
bool skip_workflow_gate_while_waiting(const PyQueue& queue, std::string run_id, std::string node_name) {
  std::shared_ptr<const WorkflowStore> store = workflow_store(queue);
  return bind::unwrap_without_gil([&] { return store->skip_waiting_gate(run_id, node_name); });
}

void set_workflow_node_running(const PyQueue& queue, std::string run_id, std::string node_name) {
  std::shared_ptr<const WorkflowStore> store = workflow_store(queue);
  const std::int64_t now = now_ms();
  bind::unwrap_without_gil([&] { return store->set_node_running(run_id, node_name, now); });
}

void set_workflow_node_waiting_approval(const PyQueue& queue, std::string run_id, std::string node_name) {
  std::shared_ptr<const WorkflowStore> store = workflow_store(queue);
  bind::unwrap_without_gil(
      [&] { return store->set_node_status(run_id, node_name, WorkflowNodeStatus::WaitingApproval); });
}

void set_workflow_node_compensation_job(const PyQueue& queue, std::string run_id, std::string node_name,
                                        std::string compensation_job_id, std::int64_t started_at) {
  std::shared_ptr<const WorkflowStore> store = workflow_store(queue);
  bind::unwrap_without_gil(
      [&] { return store->set_node_compensating(run_id, node_name, compensation_job_id, started_at); });
}

void set_workflow_node_compensated(const PyQueue& queue, std::string run_id, std::string node_name,
                                   std::int64_t completed_at) {
  std::shared_ptr<const WorkflowStore> store = workflow_store(queue);
  bind::unwrap_without_gil([&] { return store->set_node_compensated(run_id, node_name, completed_at); });
}

void set_workflow_node_compensation_failed(const PyQueue& queue, std::string run_id, std::string node_name,
                                           std::string error, std::int64_t completed_at) {
  std::shared_ptr<const WorkflowStore> store = workflow_store(queue);
  bind::unwrap_without_gil(
      [&] { return store->set_node_compensation_failed(run_id, node_name, error, completed_at); });
}

}  // namespace

void add_workflow_node_state_methods(QueueClass& queue_class) {
  queue_class
      .method<&resolve_workflow_gate>(
          "resolve_workflow_gate($self, run_id, node_name, approved, error=None)\n--\n\n"
          "Decide an approval gate that waits for approval: approved completes the\n"
          "node, otherwise it fails with error (or 'rejected'). A node that does not\n"
          "wait for approval (not yet, no more, or never) is refused with ValueError,\n"
          "and so is the second of two decisions sent at once.")
      .method<&fail_workflow_node>(
          "fail_workflow_node($self, run_id, node_name, error)\n--\n\nFail a node with error.")
      .method<&skip_workflow_node>(
          "skip_workflow_node($self, run_id, node_name)\n--\n\n"
          "Skip a node and cancel its job if still pending; a node the run does not\n"
          "have is ignored.")
      .method<&skip_workflow_gate_while_waiting>(
          "skip_workflow_gate_while_waiting($self, run_id, node_name)\n--\n\n"
          "Skip a gate, only while it waits for approval; whether it was skipped (a\n"
          "decision taken meanwhile wins).")
      .method<&set_workflow_node_running>(
          "set_workflow_node_running($self, run_id, node_name)\n--\n\nMark a node running, started now.")
      .method<&set_workflow_node_waiting_approval>(
          "set_workflow_node_waiting_approval($self, run_id, node_name)\n--\n\nMark a gate node waiting for approval.")
      .method<&set_workflow_node_compensation_job>(
          "set_workflow_node_compensation_job($self, run_id, node_name, compensation_job_id, started_at)\n--\n\n"
          "Mark a node compensating by the given job, started at started_at (ms since the epoch).")
      .method<&set_workflow_node_compensated>(
          "set_workflow_node_compensated($self, run_id, node_name, completed_at)\n--\n\n"
          "Mark a node compensated at completed_at (ms since the epoch).")
      .method<&set_workflow_node_compensation_failed>(
          "set_workflow_node_compensation_failed($self, run_id, node_name, error, completed_at)\n--\n\n"
          "Mark a node's compensation failed with error at completed_at (ms since the epoch).");
}

}  // namespace drovek::python
