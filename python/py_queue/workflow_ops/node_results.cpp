// Reporting the outcome of a step's job: the node records it, a failure
// skips the steps not yet started (unless the caller continues past it), and
// the report that leaves no node open finishes the run.
#include <fmt/format.h>

#include "core/storage/dispatch/jobs.hpp"
#include "core/time.hpp"
#include "python/bind/gil.hpp"
#include "python/py_queue/method_groups.hpp"
#include "python/py_queue/topic_tuples.hpp"
#include "python/py_queue/workflow_ops/cascade_skip.hpp"
#include "python/py_queue/workflow_ops/job_metadata.hpp"
#include "python/py_queue/workflow_ops/run_finish.hpp"
#include "python/py_queue/workflow_ops/store_slot.hpp"

namespace drovek::python {

namespace {

using workflows::WorkflowNode;
using workflows::WorkflowRunState;
using workflows::WorkflowStore;

struct JobOutcome {
  std::string job_id;
  bool succeeded = false;
  std::optional<std::string> error;
  std::optional<std::string> result_hash;
};

// Whether the outcome was recorded, and the state the run took when this
// report finished it.
struct Report {
  bool recorded = false;
  std::optional<WorkflowRunState> finished;
};

// The node takes the outcome only while it is unsettled and its job is this
// one, so a late or repeated report of an older job changes nothing.
Result<bool> record(const WorkflowStore& store, const WorkflowJobOwner& owner, const JobOutcome& outcome,
                    std::int64_t now) {
  const std::optional<std::string> node_error =
      outcome.succeeded ? std::nullopt : std::optional<std::string>(outcome.error.value_or("failed"));
  const std::optional<std::string> result_hash = outcome.succeeded ? outcome.result_hash : std::nullopt;
  auto write = [&] {
    return store.record_node_result(owner.run_id, owner.node_name, outcome.job_id, outcome.succeeded, result_hash,
                                    node_error, now);
  };
  DROVEK_TRY_ASSIGN(const bool recorded, write());
  if (recorded) return true;
  // A fan-out child's or a deferred node's job is stored before its node is
  // stamped with it, and may finish in between: a node still without a job
  // takes the job that names it. The stamp is conditional, so a node its
  // creator stamped meanwhile keeps that stamp, and the record follows it:
  // written when it is this job, a no-op when it is another.
  DROVEK_TRY(store.claim_node_job(owner.run_id, owner.node_name, outcome.job_id));
  return write();
}

// A fan-out child's run cannot be over while its parent is open: one read
// of the parent spares each of a large fan-out's reports a listing of every
// node of the run.
Result<bool> fan_out_parent_open(const WorkflowStore& store, const WorkflowJobOwner& owner) {
  const std::string_view name = owner.node_name;
  const std::size_t bracket = name.rfind('[');
  if (bracket == std::string_view::npos || bracket == 0 || !name.ends_with(']')) return false;
  DROVEK_TRY_ASSIGN(const std::optional<WorkflowNode> parent,
                    store.get_node(owner.run_id, std::string(name.substr(0, bracket))));
  return parent && !is_terminal(parent->status);
}

// Finishes the run when the report of `recorded` left no node open: the
// state it took, or none when the run goes on or another report finished it.
Result<std::optional<WorkflowRunState>> finish_if_over(const WorkflowStore& store, const WorkflowJobOwner& recorded,
                                                       const std::optional<std::string>& error, std::int64_t now) {
  DROVEK_TRY_ASSIGN(const bool parent_open, fan_out_parent_open(store, recorded));
  if (parent_open) return std::optional<WorkflowRunState>();
  DROVEK_TRY_ASSIGN(const std::vector<WorkflowNode> nodes, store.list_nodes(recorded.run_id));
  if (!all_nodes_terminal(nodes)) return std::optional<WorkflowRunState>();
  const bool failed = any_node_failed(nodes);
  const WorkflowRunState state = failed ? WorkflowRunState::Failed : WorkflowRunState::Completed;
  DROVEK_TRY_ASSIGN(const bool moved, finish_run(store, recorded.run_id, state, failed ? error : std::nullopt, now));
  return moved ? std::optional<WorkflowRunState>(state) : std::nullopt;
}

Result<Report> report(const PyQueue& queue, const WorkflowStore& store, const WorkflowJobOwner& owner,
                      const JobOutcome& outcome, bool skip_cascade) {
  const std::int64_t now = now_ms();
  DROVEK_TRY_ASSIGN(const bool recorded, record(store, owner, outcome, now));
  if (!recorded) return Report{};
  if (!outcome.succeeded && !skip_cascade) {
    DROVEK_TRY_ASSIGN(const std::vector<WorkflowNode> nodes, store.list_nodes(owner.run_id));
    skip_pending_nodes(queue.backend, store, owner.run_id, nodes, queue.namespace_, true);
  }
  DROVEK_TRY_ASSIGN(const std::optional<WorkflowRunState> finished,
                    finish_if_over(store, owner, outcome.error, now));
  return Report{true, finished};
}

// Successes of one run's nodes, as a tracker finds them in one look: one
// store call records them all and one check finishes the run, where a
// report each would take a transaction and a check apiece. A node that did
// not take its entry (one whose job is not stamped yet) is reported alone,
// through the job's own metadata, as `mark_workflow_node_result` does.
Result<std::optional<WorkflowRunState>> report_successes(const PyQueue& queue, const WorkflowStore& store,
                                                         const std::string& run_id,
                                                         const std::vector<workflows::NodeSuccess>& successes,
                                                         const std::optional<std::string>& error) {
  const std::int64_t now = now_ms();
  DROVEK_TRY_ASSIGN(const std::vector<bool> taken, store.record_node_successes(run_id, successes, now));
  std::optional<WorkflowJobOwner> last;
  for (std::size_t i = 0; i < successes.size(); ++i) {
    const WorkflowJobOwner owner{run_id, successes[i].node_name};
    if (!taken[i]) {
      DROVEK_TRY_ASSIGN(const std::optional<Job> job,
                        storage_get_job(queue.backend, successes[i].job_id, queue.namespace_));
      const std::optional<WorkflowJobOwner> named =
          job && job->metadata ? read_workflow_job_metadata(*job->metadata) : std::nullopt;
      if (!named || named->run_id != owner.run_id || named->node_name != owner.node_name) continue;
      const JobOutcome outcome{successes[i].job_id, true, std::nullopt, successes[i].result_hash};
      DROVEK_TRY_ASSIGN(const bool recorded, record(store, owner, outcome, now));
      if (!recorded) continue;
    }
    last = owner;
  }
  if (!last) return std::optional<WorkflowRunState>();
  return finish_if_over(store, *last, error, now);
}

bind::Ref mark_workflow_node_successes(const PyQueue& queue, std::string run_id, std::vector<std::string> node_names,
                                       std::vector<std::string> job_ids,
                                       std::vector<std::optional<std::string>> result_hashes,
                                       std::optional<std::string> error) {
  if (node_names.size() != job_ids.size() || node_names.size() != result_hashes.size()) {
    bind::raise_value_error("node_names, job_ids and result_hashes must have the same length");
  }
  std::vector<workflows::NodeSuccess> successes;
  successes.reserve(node_names.size());
  for (std::size_t i = 0; i < node_names.size(); ++i) {
    successes.push_back({std::move(node_names[i]), std::move(job_ids[i]), std::move(result_hashes[i])});
  }
  std::shared_ptr<const WorkflowStore> store = workflow_store(queue);
  const std::optional<WorkflowRunState> finished =
      bind::unwrap_without_gil([&] { return report_successes(queue, *store, run_id, successes, error); });
  if (!finished) return bind::Ref::borrow(Py_None);
  return bind::to_py(std::string(run_state_display(*finished)));
}

bind::Ref mark_workflow_node_result(const PyQueue& queue, std::string job_id, bool succeeded,
                                    std::optional<std::string> error, bool skip_cascade,
                                    std::optional<std::string> result_hash) {
  std::shared_ptr<const WorkflowStore> store = workflow_store(queue);
  const std::optional<Job> job =
      bind::unwrap_without_gil([&] { return storage_get_job(queue.backend, job_id, queue.namespace_); });
  if (!job) bind::raise_value_error(fmt::format("job '{}' not found", job_id));
  const std::optional<WorkflowJobOwner> owner =
      job->metadata ? read_workflow_job_metadata(*job->metadata) : std::nullopt;
  if (!owner) return bind::Ref::borrow(Py_None);
  const JobOutcome outcome{std::move(job_id), succeeded, std::move(error), std::move(result_hash)};
  const Report done = bind::unwrap_without_gil([&] { return report(queue, *store, *owner, outcome, skip_cascade); });
  if (!done.recorded) return bind::Ref::borrow(Py_None);
  std::optional<std::string> finished;
  if (done.finished) finished = std::string(run_state_display(*done.finished));
  return tuple_of(owner->run_id, owner->node_name, finished);
}

}  // namespace

void add_workflow_node_result_methods(QueueClass& queue_class) {
  queue_class.method<&mark_workflow_node_successes>(
      "_mark_workflow_node_successes($self, run_id, node_names, job_ids, result_hashes, error=None)\n--\n\n"
      "Record the successes of several nodes of one run together, each as\n"
      "`mark_workflow_node_result` would (the worker's workflow tracker reports\n"
      "what it finds in one look this way). `error` is the run's error should\n"
      "they finish it failed. Returns the run's final state when they finished\n"
      "it, else None.");
  queue_class.method<&mark_workflow_node_result>(
      "mark_workflow_node_result($self, job_id, succeeded, error=None, skip_cascade=False, result_hash=None)\n--\n\n"
      "Record the outcome of a workflow step's job on its node.\n\n"
      "A failure skips the run's steps that have not started, unless skip_cascade.\n"
      "Returns None when the job is no workflow job or its node no longer takes\n"
      "this job's outcome (already settled, or another job's); otherwise\n"
      "(run_id, node_name, final_state), where final_state is 'completed' or\n"
      "'failed' when this report finished the run, else None.");
}

}  // namespace drovek::python
