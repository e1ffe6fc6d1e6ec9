/*
 * Turns a planned submission into records and writes them through the store. The definition is
 * settled first, because the run carries its id. The nodes and the jobs are then built from one
 * step list and handed over with the run in a single call. One run id and one instant, both taken
 * here, tie the run, its nodes and its jobs together. Building the jobs moves the NewJob out of
 * each step, so a submission serves for one call.
 */
#include "python/py_queue/workflow_ops/submission.hpp"

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "python/py_queue/workflow_ops/job_metadata.hpp"
#include "python/py_queue/workflow_ops/workflow_dag.hpp"

namespace drovek::python {

namespace {

using workflows::RunJob;
using workflows::WorkflowDefinition;
using workflows::WorkflowNode;
using workflows::WorkflowNodeStatus;
using workflows::WorkflowRun;
using workflows::WorkflowRunState;
using workflows::WorkflowStore;

// The stored definition of the name and version when it describes the same
// workflow, ours when there was none.
Result<WorkflowDefinition> reuse_or_store_definition(const WorkflowStore& store, const WorkflowDefinition& ours) {
  // Gives back either our definition, just inserted, or the one already held under the name and
  // version; the id tells which.
  DROVEK_TRY_ASSIGN(WorkflowDefinition stored, store.get_or_insert_definition(ours));
  if (stored.id == ours.id) return stored;
  // The step settings are compared by value but the graph by its shape, so a graph serialized in
  // another order or layout still finds its stored definition.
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
  // Only a cache hit is finished at submission; deferred and job steps keep the status a new
  // WorkflowNode starts with.
  if (step.kind == PlannedStepKind::CacheHit) {
    node.status = WorkflowNodeStatus::CacheHit;
    node.result_hash = step.result_hash;
    node.completed_at = at;
  }
  return node;
}

// The job steps' jobs in step order, each waiting for its predecessors'
// jobs, which come before it.
std::vector<RunJob> planned_jobs(std::vector<PlannedStep>& steps, const std::string& run_id, std::int64_t at) {
  std::vector<RunJob> jobs;
  // Maps a step's index to its job's index, which differ as soon as a step has no job. For steps
  // [cache hit, A, B] with B waiting for step 1, A becomes job 0 and B becomes job 1 waiting for
  // job 0. Entries of steps without a job stay 0 and mean nothing; plan_submission puts only job
  // steps into waits_for.
  std::vector<std::size_t> job_of_step(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    PlannedStep& step = steps[i];
    if (step.kind != PlannedStepKind::Job) continue;
    RunJob job{step.name, std::move(step.job), {}};
    job.job.scheduled_at = at;
    job.job.metadata = workflow_job_metadata(run_id, step.name);
    for (const std::size_t before : step.waits_for) job.waits_for.push_back(job_of_step[before]);
    job_of_step[i] = jobs.size();
    jobs.push_back(std::move(job));
  }
  return jobs;
}

}  // namespace

Result<SubmittedRun> store_workflow_submission(const WorkflowStore& store, WorkflowSubmission submission) {
  DROVEK_TRY_ASSIGN(const WorkflowDefinition definition, reuse_or_store_definition(store, submission.definition));
  const std::int64_t at = now_ms();
  WorkflowRun run;
  run.id = uuid_v7();
  run.definition_id = definition.id;
  run.params = std::move(submission.params);
  // Stored whole and running at once: no reader sees it pending, half made.
  run.state = WorkflowRunState::Running;
  run.started_at = at;
  run.parent_run_id = std::move(submission.parent_run_id);
  run.parent_node_name = std::move(submission.parent_node_name);
  run.created_at = at;
  std::vector<WorkflowNode> nodes;
  nodes.reserve(submission.steps.size());
  for (const PlannedStep& step : submission.steps) nodes.push_back(planned_node(step, run.id, at));
  std::vector<RunJob> jobs = planned_jobs(submission.steps, run.id, at);
  // A failure returns here, after the definition was stored but with no run id handed out.
  DROVEK_TRY(store.insert_submitted_run(run, std::move(nodes), std::move(jobs)));
  // The run's id is moved only now, as the nodes and jobs were built from it. The definition id is
  // the stored one, which may not be the id submitted.
  return SubmittedRun{std::move(run.id), definition.id};
}

}  // namespace drovek::python
