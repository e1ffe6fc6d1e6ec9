// Steps whose work is known only at run time: a fan-out parent expanded into
// children, settled once when they are all done, and deferred nodes given
// their job once their inputs are ready.
#include <fmt/format.h>

#include <set>
#include <string_view>

#include "core/storage/dispatch/jobs.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "python/bind/gil.hpp"
#include "python/py_queue/method_groups.hpp"
#include "python/py_queue/topic_tuples.hpp"
#include "python/py_queue/workflow_ops/cascade_skip.hpp"
#include "python/py_queue/workflow_ops/step_jobs.hpp"
#include "python/py_queue/workflow_ops/store_slot.hpp"

namespace drovek::python {

namespace {

using workflows::WorkflowNode;
using workflows::WorkflowNodeStatus;
using workflows::WorkflowRun;
using workflows::WorkflowStore;

constexpr std::size_t kMaxFanOut = 10000;
constexpr std::string_view kChildFailed = "fan-out child failed";

Result<WorkflowRun> existing_run(const WorkflowStore& store, const std::string& run_id) {
  DROVEK_TRY_ASSIGN(std::optional<WorkflowRun> run, store.get_run(run_id));
  if (!run) return workflows::workflow_error_to_core(workflows::RunNotFound{run_id});
  return std::move(*run);
}

Result<WorkflowNode> existing_node(const WorkflowStore& store, const std::string& run_id,
                                   const std::string& node_name) {
  DROVEK_TRY_ASSIGN(std::optional<WorkflowNode> node, store.get_node(run_id, node_name));
  if (!node) return workflows::workflow_error_to_core(workflows::NodeNotFound{run_id, node_name});
  return std::move(*node);
}

// The parent was claimed by an expander that never stored its children (a
// worker killed in between): the next one takes it over as it stands.
Status claimed_without_children(const WorkflowStore& store, const std::string& run_id, const std::string& parent) {
  DROVEK_TRY_ASSIGN(const WorkflowNode node, existing_node(store, run_id, parent));
  DROVEK_TRY_ASSIGN(const std::vector<WorkflowNode> children, store.list_fan_out_children(run_id, parent + "["));
  if (node.status != WorkflowNodeStatus::Running || !children.empty()) {
    return CoreError::invalid_input(fmt::format(
        "fan-out node '{}' of workflow run {} cannot be taken over: it is {} with {} children stored", parent,
        run_id, node_status_text(node.status), children.size()));
  }
  return {};
}

// Stores the children, then their jobs, then stamps each job on its child:
// the children exist before any of their jobs, so a child's report always
// finds its node.
Result<std::vector<std::string>> store_children(const PyQueue& queue, const WorkflowStore& store,
                                                const std::string& run_id, const std::vector<std::string>& child_names,
                                                std::vector<Bytes>& payloads, const StepJobSettings& settings,
                                                std::int64_t now) {
  std::vector<WorkflowNode> children;
  children.reserve(child_names.size());
  for (const std::string& name : child_names) {
    WorkflowNode child;
    child.id = uuid_v7();
    child.run_id = run_id;
    child.node_name = name;
    children.push_back(std::move(child));
  }
  DROVEK_TRY(store.insert_fan_out_nodes(children));
  std::vector<NewJob> jobs;
  jobs.reserve(child_names.size());
  for (std::size_t i = 0; i < child_names.size(); ++i) {
    jobs.push_back(step_job(queue, settings, std::move(payloads[i]), run_id, child_names[i], now));
  }
  DROVEK_TRY_ASSIGN(const std::vector<Job> stored, storage_enqueue_batch(queue.backend, std::move(jobs)));
  std::vector<std::pair<std::string, std::string>> stamps;
  std::vector<std::string> job_ids;
  stamps.reserve(stored.size());
  job_ids.reserve(stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    stamps.emplace_back(child_names[i], stored[i].id);
    job_ids.push_back(stored[i].id);
  }
  if (Status stamped = store.set_node_job_ids(run_id, stamps); !stamped.ok()) {
    for (const std::string& job_id : job_ids) (void)storage_cancel_job(queue.backend, job_id, queue.namespace_);
    return stamped.error();
  }
  return job_ids;
}

// A claimed parent whose children could not be stored is failed with the
// error rather than left running: with children missing, or foreign nodes
// under its children's names, it could settle as completed over the wrong
// calls. What was stored is skipped, its jobs cancelled. Best effort: when
// the store cannot take these writes either, the parent stays running
// without its calls and the next tracker takes it over.
void fail_expansion(const PyQueue& queue, const WorkflowStore& store, const std::string& run_id,
                    const std::string& parent, const CoreError& error) {
  if (!store.fail_node(run_id, parent, error.to_string()).ok()) return;
  Result<std::vector<WorkflowNode>> stored = store.list_fan_out_children(run_id, parent + "[");
  if (stored.ok()) skip_pending_nodes(queue.backend, store, run_id, *stored, queue.namespace_, false);
}

// The parent is claimed first, so a second expansion (or one of a parent
// already settled) fails before it enqueues anything; a take-over instead
// finds the parent claimed and without children.
Result<std::vector<std::string>> expand(const PyQueue& queue, const WorkflowStore& store, const std::string& run_id,
                                        const std::string& parent, const std::vector<std::string>& child_names,
                                        std::vector<Bytes>& payloads, const StepJobSettings& settings,
                                        bool take_over) {
  DROVEK_TRY(existing_run(store, run_id));
  const std::int64_t now = now_ms();
  const auto count = static_cast<std::int32_t>(child_names.size());
  if (take_over) {
    DROVEK_TRY(claimed_without_children(store, run_id, parent));
    DROVEK_TRY(store.set_node_fan_out_count(run_id, parent, count));
  } else {
    DROVEK_TRY_ASSIGN(const bool claimed, store.claim_fan_out_parent(run_id, parent, count, now));
    if (!claimed) {
      DROVEK_TRY_ASSIGN(const WorkflowNode node, existing_node(store, run_id, parent));
      return CoreError::invalid_input(fmt::format(
          "fan-out node '{}' of workflow run {} cannot be expanded: it is {}", parent, run_id,
          node_status_text(node.status)));
    }
  }
  if (child_names.empty()) {
    DROVEK_TRY(store.complete_node(run_id, parent, now, std::nullopt));
    return std::vector<std::string>();
  }
  Result<std::vector<std::string>> job_ids = store_children(queue, store, run_id, child_names, payloads, settings, now);
  if (!job_ids.ok()) fail_expansion(queue, store, run_id, parent, job_ids.error());
  return job_ids;
}

std::vector<std::string> expand_fan_out(const PyQueue& queue, std::string run_id, std::string parent_node_name,
                                        std::vector<std::string> child_names, std::vector<Bytes> child_payloads,
                                        std::string task_name, bind::QueueName queue_name, std::int32_t max_retries,
                                        std::int64_t timeout_ms, std::int32_t priority, bool take_over) {
  if (child_names.size() != child_payloads.size()) {
    bind::raise_value_error("child_names and child_payloads must have the same length");
  }
  if (child_names.size() > kMaxFanOut) {
    bind::raise_value_error(
        fmt::format("fan-out of {} children exceeds the limit of {}", child_names.size(), kMaxFanOut));
  }
  // Checked here, as the store would refuse the children only after the
  // parent is claimed, which no second expansion can undo.
  std::set<std::string_view> seen;
  for (const std::string& name : child_names) {
    if (!seen.insert(name).second) bind::raise_value_error(fmt::format("child name '{}' is given twice", name));
  }
  std::shared_ptr<const WorkflowStore> store = workflow_store(queue);
  const StepJobSettings settings{std::move(task_name), std::move(queue_name.text), max_retries, timeout_ms, priority};
  std::vector<std::string> job_ids = bind::unwrap_without_gil([&] {
    return expand(queue, *store, run_id, parent_node_name, child_names, child_payloads, settings, take_over);
  });
  if (!job_ids.empty()) queue.worker_wakeups->wake();
  return job_ids;
}

// (all_succeeded, the children's job ids), for the one caller that settles
// the parent.
struct Settled {
  bool all_succeeded = false;
  std::vector<std::string> job_ids;
};

Result<std::optional<Settled>> settle(const WorkflowStore& store, const std::string& run_id,
                                      const std::string& parent) {
  DROVEK_TRY_ASSIGN(const std::vector<WorkflowNode> children, store.list_fan_out_children(run_id, parent + "["));
  if (children.empty()) return std::optional<Settled>();
  Settled settled{true, {}};
  for (const WorkflowNode& child : children) {
    if (!is_terminal(child.status)) return std::optional<Settled>();
    if (child.status == WorkflowNodeStatus::Failed) settled.all_succeeded = false;
    if (child.job_id) settled.job_ids.push_back(*child.job_id);
  }
  const std::optional<std::string> error =
      settled.all_succeeded ? std::nullopt : std::optional<std::string>(kChildFailed);
  DROVEK_TRY_ASSIGN(const bool changed,
                    store.finish_node_if_not_terminal(run_id, parent, settled.all_succeeded, error, now_ms()));
  if (!changed) return std::optional<Settled>();
  return std::optional<Settled>(std::move(settled));
}

bind::Ref check_fan_out_completion(const PyQueue& queue, std::string run_id, std::string parent_node_name) {
  std::shared_ptr<const WorkflowStore> store = workflow_store(queue);
  const std::optional<Settled> settled =
      bind::unwrap_without_gil([&] { return settle(*store, run_id, parent_node_name); });
  if (!settled) return bind::Ref::borrow(Py_None);
  return tuple_of(settled->all_succeeded, settled->job_ids);
}

void set_workflow_node_fan_out_count(const PyQueue& queue, std::string run_id, std::string node_name,
                                     std::int32_t count) {
  std::shared_ptr<const WorkflowStore> store = workflow_store(queue);
  bind::unwrap_without_gil([&] { return store->set_node_fan_out_count(run_id, node_name, count); });
}

// The refusals of a node that cannot take a job.
CoreError has_job_already(const std::string& run_id, const std::string& node_name, const std::string& job_id) {
  return CoreError::invalid_input(fmt::format("node '{}' of workflow run {} already has job {}", node_name, run_id,
                                              job_id));
}
CoreError not_pending(const std::string& run_id, const WorkflowNode& node) {
  return CoreError::invalid_input(fmt::format("node '{}' of workflow run {} is {}, not pending", node.node_name,
                                              run_id, node_status_text(node.status)));
}

// Only a pending node without a job, of a run not yet over, gets one: the job
// of a node that has one already, or of a finished run, would run for
// nothing. Of callers racing for one node, one stamps its job on it; the
// others cancel theirs.
Result<std::string> create_job(const PyQueue& queue, const WorkflowStore& store, const std::string& run_id,
                               const std::string& node_name, Bytes& payload, const StepJobSettings& settings) {
  DROVEK_TRY_ASSIGN(const WorkflowRun run, existing_run(store, run_id));
  if (is_final(run.state)) {
    return CoreError::invalid_input(
        fmt::format("workflow run {} is {}: no job is created for it", run_id, run_state_display(run.state)));
  }
  DROVEK_TRY_ASSIGN(const WorkflowNode node, existing_node(store, run_id, node_name));
  if (node.job_id) return has_job_already(run_id, node_name, *node.job_id);
  if (node.status != WorkflowNodeStatus::Pending) return not_pending(run_id, node);
  DROVEK_TRY_ASSIGN(const Job job, storage_insert_job(queue.backend, step_job(queue, settings, std::move(payload),
                                                                                run_id, node_name, now_ms())));
  DROVEK_TRY_ASSIGN(const bool stamped, store.claim_node_job(run_id, node_name, job.id));
  if (stamped) return job.id;
  // The node changed since it was read: another caller gave it its job, or
  // it was settled. Only the report of this job stamps it with this job.
  DROVEK_TRY_ASSIGN(const WorkflowNode now, existing_node(store, run_id, node_name));
  if (now.job_id == job.id) return job.id;
  if (Result<bool> cancelled = storage_cancel_job(queue.backend, job.id, queue.namespace_); !cancelled.ok()) {
    return cancelled.error();
  }
  return now.job_id ? has_job_already(run_id, node_name, *now.job_id) : not_pending(run_id, now);
}

std::string create_deferred_job(const PyQueue& queue, std::string run_id, std::string node_name, Bytes payload,
                                std::string task_name, bind::QueueName queue_name, std::int32_t max_retries,
                                std::int64_t timeout_ms, std::int32_t priority) {
  std::shared_ptr<const WorkflowStore> store = workflow_store(queue);
  const StepJobSettings settings{std::move(task_name), std::move(queue_name.text), max_retries, timeout_ms, priority};
  std::string job_id =
      bind::unwrap_without_gil([&] { return create_job(queue, *store, run_id, node_name, payload, settings); });
  queue.worker_wakeups->wake();
  return job_id;
}

// A job found naming the node, made by a creator that stopped before it
// stamped it: the node takes it as its job, as its report would.
bool claim_workflow_node_job(const PyQueue& queue, std::string run_id, std::string node_name, std::string job_id) {
  std::shared_ptr<const WorkflowStore> store = workflow_store(queue);
  return bind::unwrap_without_gil([&] { return store->claim_node_job(run_id, node_name, job_id); });
}

}  // namespace

void add_workflow_fan_out_methods(QueueClass& queue_class) {
  queue_class
      .method<&expand_fan_out>(
          "expand_fan_out($self, run_id, parent_node_name, child_names, child_payloads, task_name, queue, "
          "max_retries, timeout_ms, priority, take_over=False)\n--\n\n"
          "Expand a pending or ready fan-out node into one child node and job per name.\n\n"
          "The parent becomes running with the number of children (at most 10000);\n"
          "without children it is completed at once. Returns the children's job ids,\n"
          "in order. A parent expanded before, or otherwise past ready, is refused\n"
          "before any job is stored, as are child names given twice. Once claimed,\n"
          "a parent whose children cannot be stored fails with the error.\n\n"
          "With take_over, the parent must instead be running without children: one\n"
          "whose expander stopped after claiming it.")
      .method<&check_fan_out_completion>(
          "check_fan_out_completion($self, run_id, parent_node_name)\n--\n\n"
          "Settle a fan-out parent once all its children are terminal.\n\n"
          "Returns (all_succeeded, child_job_ids) to the one caller that settled it,\n"
          "None to every other caller and while children are still open.")
      .method<&set_workflow_node_fan_out_count>(
          "set_workflow_node_fan_out_count($self, run_id, node_name, count)\n--\n\n"
          "Record a node's fan-out count; the node becomes running.")
      .method<&create_deferred_job>(
          "create_deferred_job($self, run_id, node_name, payload, task_name, queue, max_retries, timeout_ms, "
          "priority)\n--\n\n"
          "Give a deferred node its job, due at once; returns the job id.\n\n"
          "The run must not be over, and the node must be pending without a job.")
      .method<&claim_workflow_node_job>(
          "_claim_workflow_node_job($self, run_id, node_name, job_id)\n--\n\n"
          "Stamp an existing job on a node that has none and is not settled; returns\n"
          "whether it did. The worker's workflow tracker gives a step the job that a\n"
          "tracker stopped before stamping, rather than make a second one.");
}

}  // namespace drovek::python
