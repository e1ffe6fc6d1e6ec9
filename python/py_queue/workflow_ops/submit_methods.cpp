// Submitting a workflow: the serialized graph and step settings checked and
// planned with the interpreter lock held (nothing is written when they are
// refused), then stored without it.
#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/storage/dispatch/value_limits.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "core/workflows/step_metadata.hpp"
#include "python/bind/gil.hpp"
#include "python/py_queue/method_groups.hpp"
#include "python/py_queue/workflow_ops/store_slot.hpp"
#include "python/py_queue/workflow_ops/submission.hpp"
#include "python/py_queue/workflow_ops/submission_plan.hpp"
#include "python/py_queue/workflow_ops/workflow_dag.hpp"
#include "python/py_workflow_handle.hpp"

namespace drovek::python {

namespace {

using OptText = std::optional<std::string>;

// Raises ValueError with the parser's detail, so it has to run while the interpreter lock is held.
workflows::StepMetadataMap parse_step_metadata_json(const std::string& text) {
  auto parsed = workflows::deserialize_step_metadata_map(text);
  if (!parsed.ok()) bind::raise_value_error(fmt::format("invalid step_metadata JSON: {}", parsed.error().detail()));
  return std::move(parsed).value();
}

// The queue's time-out is multiplied by 1000 to give the milliseconds a job carries: 300 becomes
// 300000.
StepJobDefaults step_job_defaults(const PyQueue& queue, std::string queue_default) {
  return StepJobDefaults{
      .queue = std::move(queue_default),
      .priority = queue.default_priority,
      .max_retries = queue.default_retry,
      .timeout_ms = sat_mul(queue.default_timeout, 1000),
      .namespace_ = queue.namespace_,
      .result_ttl_ms = queue.result_ttl_ms,
  };
}

// Reads and plans everything first, as refusals there raise Python exceptions, then stores the
// result in one stretch without the interpreter lock. The order of the moves matters: the graph
// bytes, the settings and the payloads are read by the planning before they are handed to the
// submission.
bind::Ref submit_workflow(const PyQueue& queue, std::string name, std::int32_t version, Bytes dag_bytes,
                          std::string step_metadata_json, std::map<std::string, Bytes> node_payloads,
                          bind::QueueName queue_default, OptText params_json,
                          std::optional<std::vector<std::string>> deferred_node_names, OptText parent_run_id,
                          OptText parent_node_name, std::optional<std::map<std::string, std::string>> cache_hit_nodes) {
  // Comes before the arguments are checked, so a first call may build and migrate the store even
  // if its submission is then refused. The shared pointer keeps the store alive while the lock is
  // released.
  const auto store = workflow_store(queue);
  workflows::StepMetadataMap metadata = parse_step_metadata_json(step_metadata_json);
  const std::vector<WorkflowStep> steps = bind::unwrap(load_workflow_dag(dag_bytes));
  const std::vector<std::string> deferred_names = std::move(deferred_node_names).value_or(std::vector<std::string>{});
  // Repeated names collapse here. The plan looks names up step by step, so a deferred or cache-hit
  // name that is not in the graph has no effect.
  const std::set<std::string> deferred(deferred_names.begin(), deferred_names.end());
  const std::map<std::string, std::string> cache_hits = std::move(cache_hit_nodes).value_or(
      std::map<std::string, std::string>{});

  WorkflowSubmission submission;
  // StepInputs only refers to these locals, and the payloads are moved into the planned jobs. The
  // settings must still be in place, so this precedes the move into the definition below.
  submission.steps = plan_submission(steps, StepInputs{metadata, node_payloads, deferred, cache_hits},
                                     step_job_defaults(queue, std::move(queue_default.text)));
  // A fresh id for each submission: storing it compares this id with the one the store returns to
  // learn whether an earlier definition was found.
  submission.definition.id = uuid_v7();
  // Copied, not moved, because the handle returned at the end needs the name too.
  submission.definition.name = name;
  submission.definition.version = version;
  submission.definition.dag_data = std::move(dag_bytes);
  submission.definition.step_metadata = std::move(metadata);
  submission.definition.created_at = now_ms();
  submission.params = std::move(params_json);
  submission.parent_run_id = std::move(parent_run_id);
  submission.parent_node_name = std::move(parent_node_name);

  // The lambda works on C++ values alone, as it runs without the interpreter lock. Its error is
  // returned as a Result and raised by the unwrapping, not thrown from inside.
  SubmittedRun run = bind::unwrap_without_gil([&]() -> Result<SubmittedRun> {
    // The run goes to the store in one write that does not pass the
    // enqueue's check: a step's payload is checked here, before any of it.
    DROVEK_TRY_ASSIGN(const ValueLimits limits, storage_value_limits(queue.backend));
    // Only job steps had a payload moved in. The loop runs ahead of the storing, so one payload
    // over the limit leaves not even the definition behind, and ahead of the move that empties the
    // submission.
    for (const PlannedStep& step : submission.steps) {
      if (step.kind != PlannedStepKind::Job) continue;
      DROVEK_TRY(check_value_size(fmt::format("payload of step '{}'", step.name), step.job.payload.size(), limits.value));
    }
    return store_workflow_submission(*store, std::move(submission));
  });
  // Reached only when the run is stored, since a failure raises above; a worker woken earlier
  // could look before the jobs exist.
  queue.worker_wakeups->wake();
  // The definition id comes from the stored run, so it names the reused definition when there was
  // one, not the id made above.
  return create_py_workflow_handle({std::move(run.run_id), std::move(name), std::move(run.definition_id)});
}

}  // namespace

void add_workflow_submit_methods(QueueClass& queue_class) {
  // CPython splits this text at the "--" line: what stands before it becomes the signature shown
  // by inspection, the rest the docstring.
  queue_class.method<&submit_workflow>(
      "submit_workflow($self, name, version, dag_bytes, step_metadata_json, node_payloads, queue_default=\"default\", "
      "params_json=None, deferred_node_names=None, parent_run_id=None, parent_node_name=None, "
      "cache_hit_nodes=None)\n--\n\n"
      "Submit a workflow serialized by `PyWorkflowBuilder.serialize`: store its definition (reused\n"
      "for an identical one of the same name and version), a run and one node per step, and\n"
      "enqueue one job per step that is neither deferred nor a cache hit, waiting for the jobs of\n"
      "its predecessors. Returns a `PyWorkflowHandle`.");
}

}  // namespace drovek::python
