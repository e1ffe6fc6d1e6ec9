#include "python/py_queue/workflow_ops/submission.hpp"

#include <algorithm>
#include <array>

#include "core/log.hpp"
#include "core/storage/dispatch/jobs.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "python/py_queue/workflow_ops/job_metadata.hpp"
#include "python/py_queue/workflow_ops/run_finish.hpp"
#include "python/py_queue/workflow_ops/workflow_dag.hpp"

namespace drovek::python {

namespace {

using workflows::WorkflowDefinition;
using workflows::WorkflowNode;
using workflows::WorkflowNodeStatus;
using workflows::WorkflowRun;
using workflows::WorkflowRunState;
using workflows::WorkflowStore;

constexpr std::string_view kTarget = "drovek::workflow";

// The stored definition of the name and version when it describes the same
// workflow, ours when there was none.
Result<WorkflowDefinition> reuse_or_store_definition(const WorkflowStore& store, const WorkflowDefinition& ours) {
  DROVEK_TRY_ASSIGN(WorkflowDefinition stored, store.get_or_insert_definition(ours));
  if (stored.id == ours.id) return stored;
  if (stored.step_metadata != ours.step_metadata || !same_workflow_graph(stored.dag_data, ours.dag_data)) {
    return workflows::workflow_error_to_core(workflows::DefinitionExists{ours.name, ours.version});
  }
  return stored;
}

WorkflowNode planned_node(const PlannedStep& step, const std::string& run_id, std::int64_t at) {
  WorkflowNode node;
  node.id = uuid_v7();
  node.run_id = run_id;
  node.node_name = step.name;
  if (step.kind == PlannedStepKind::CacheHit) {
    node.status = WorkflowNodeStatus::CacheHit;
    node.result_hash = step.result_hash;
    node.completed_at = at;
  }
  return node;
}

// Missing, or in a final state.
Result<bool> run_is_over(const WorkflowStore& store, const std::string& run_id) {
  DROVEK_TRY_ASSIGN(const std::optional<WorkflowRun> run, store.get_run(run_id));
  return !run || is_final(run->state);
}

// Best effort: what cannot be cancelled is logged.
void cancel_jobs(const StorageBackend& backend, const std::string& run_id, const std::vector<std::string>& job_ids,
                 const std::optional<std::string>& namespace_) {
  for (const std::string& job_id : job_ids) {
    if (auto cancelled = storage_cancel_job(backend, job_id, namespace_); !cancelled.ok()) {
      log::warn(kTarget, "[drovek] cancel_job({}) failed while submitting workflow run {}: {}", job_id, run_id,
                cancelled.error().to_string());
    }
  }
}

// Everything but the run: its nodes, the run set running, then the jobs in
// step order, each job's node pointing at it as soon as it is stored.
// `enqueued` collects each job stored, for the caller to cancel on failure.
// A run cancelled while its nodes were stored gets no job. A cancel or a
// failure's cascade that skips nodes while the jobs are enqueued may list a
// node before its job is stamped: the skip cancels the job when it sees the
// stamp, and the job of a node found skipped here once all are stamped is
// cancelled here (see skip_pending_nodes).
Status store_steps(const StorageBackend& backend, const WorkflowStore& store, WorkflowSubmission& submission,
                   const std::string& run_id, std::int64_t at, std::vector<std::string>& enqueued) {
  for (const PlannedStep& step : submission.steps) DROVEK_TRY(store.insert_node(planned_node(step, run_id, at)));
  static constexpr std::array kStored{WorkflowRunState::Pending};
  DROVEK_TRY_ASSIGN(const bool started,
                    store.change_run_state(run_id, kStored, WorkflowRunState::Running, std::nullopt, std::nullopt));
  if (!started) {
    DROVEK_TRY_ASSIGN(const bool over, run_is_over(store, run_id));
    if (over) return {};
  }
  std::vector<std::string> job_ids(submission.steps.size());
  for (std::size_t i = 0; i < submission.steps.size(); ++i) {
    PlannedStep& step = submission.steps[i];
    if (step.kind != PlannedStepKind::Job) continue;
    // A step's predecessors may run, and fail or be cancelled with the run,
    // before the submission reaches it: the store then refuses to make it
    // wait on them. Such a step, and every step after it, gets no job; the
    // failure's cascade or the cancel skips their nodes, and the run ends
    // as its steps decide rather than the submission failing.
    const auto unmade = [&](std::size_t before) { return job_ids[before].empty(); };
    if (std::any_of(step.waits_for.begin(), step.waits_for.end(), unmade)) continue;
    NewJob job = std::move(step.job);
    job.scheduled_at = at;
    job.metadata = workflow_job_metadata(run_id, step.name);
    for (std::size_t before : step.waits_for) job.depends_on.push_back(job_ids[before]);
    Result<Job> inserted = storage_insert_job(backend, std::move(job));
    if (!inserted.ok() && inserted.error().kind() == ErrorKind::DependencyNotFound) continue;
    DROVEK_TRY_ASSIGN(Job stored, std::move(inserted));
    job_ids[i] = stored.id;
    enqueued.push_back(std::move(stored.id));
    DROVEK_TRY(store.set_node_job_id(run_id, step.name, job_ids[i]));
  }
  if (enqueued.empty()) return {};
  DROVEK_TRY_ASSIGN(const std::vector<WorkflowNode> nodes, store.list_nodes(run_id));
  std::vector<std::string> skipped;
  for (const WorkflowNode& node : nodes) {
    if (node.status == WorkflowNodeStatus::Skipped && node.job_id) skipped.push_back(*node.job_id);
  }
  cancel_jobs(backend, run_id, skipped, submission.namespace_);
  return {};
}

// Best effort: what cannot be undone is logged, and the caller still gets
// the error that ended the submission.
void abandon_run(const StorageBackend& backend, const WorkflowStore& store, const std::string& run_id,
                 const std::vector<std::string>& enqueued, const std::optional<std::string>& namespace_,
                 const CoreError& error) {
  cancel_jobs(backend, run_id, enqueued, namespace_);
  // A run that went final meanwhile (cancelled, or failed by the report of
  // a job that failed at once) keeps its state and error.
  if (auto failed = finish_run(store, run_id, WorkflowRunState::Failed, error.to_string(), now_ms()); !failed.ok()) {
    log::warn(kTarget, "[drovek] could not mark abandoned workflow run {} failed: {}", run_id,
              failed.error().to_string());
  }
}

}  // namespace

Result<SubmittedRun> store_workflow_submission(const StorageBackend& backend, const WorkflowStore& store,
                                               WorkflowSubmission submission) {
  DROVEK_TRY_ASSIGN(const WorkflowDefinition definition, reuse_or_store_definition(store, submission.definition));
  const std::int64_t at = now_ms();
  WorkflowRun run;
  run.id = uuid_v7();
  run.definition_id = definition.id;
  run.params = std::move(submission.params);
  run.state = WorkflowRunState::Pending;
  run.started_at = at;
  run.parent_run_id = std::move(submission.parent_run_id);
  run.parent_node_name = std::move(submission.parent_node_name);
  run.created_at = at;
  DROVEK_TRY(store.insert_run(run));
  std::vector<std::string> enqueued;
  if (Status stored = store_steps(backend, store, submission, run.id, at, enqueued); !stored.ok()) {
    abandon_run(backend, store, run.id, enqueued, submission.namespace_, stored.error());
    return stored.error();
  }
  return SubmittedRun{std::move(run.id), definition.id};
}

}  // namespace drovek::python
