/*
 * Walks the graph's steps in topological order and settles for each whether it is a cache hit,
 * deferred or a job, raising at the first step that breaks a rule. Because predecessors come
 * first, a job step can look up what was decided for them and note their plan indexes as
 * dependencies. Job steps also get their NewJob here, from their own settings with the queue's
 * defaults filling the gaps. Payloads are moved out of the inputs on the way, so the same inputs
 * cannot be planned twice.
 */
#include "python/py_queue/workflow_ops/submission_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "python/bind/errors.hpp"

namespace drovek::python {

namespace {

// Texts read from the JSON arguments escape the binding's checks: a NUL
// would be cut off by PostgreSQL and kept by the other stores, and no worker
// serves the queue "".
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

void check_text(std::string_view text, const std::string& step, const char* what) {
  if (has_nul(text)) bind::raise_value_error(fmt::format("step '{}': {} must not contain a NUL character", step, what));
}

// A step that names no queue passes, since step_job gives it the default one.
void check_step_job(const std::string& name, const workflows::StepMetadata& step) {
  check_text(step.task_name, name, "task_name");
  if (step.queue) {
    check_text(*step.queue, name, "queue");
    if (step.queue->empty()) bind::raise_value_error(fmt::format("step '{}': queue name must not be empty", name));
  }
}

// A default applies only where the setting is absent: a step priority of 0 over a default of 5
// stays 0. The namespace and the result's time to live come from the queue alone.
NewJob step_job(const workflows::StepMetadata& step, Bytes payload, const StepJobDefaults& defaults) {
  NewJob job;
  job.queue = step.queue.value_or(defaults.queue);
  job.task_name = step.task_name;
  job.payload = std::move(payload);
  job.priority = step.priority.value_or(defaults.priority);
  job.max_retries = step.max_retries.value_or(defaults.max_retries);
  job.timeout_ms = step.timeout_ms.value_or(defaults.timeout_ms);
  job.namespace_ = defaults.namespace_;
  job.result_ttl_ms = defaults.result_ttl_ms;
  return job;
}

}  // namespace

std::vector<PlannedStep> plan_submission(const std::vector<WorkflowStep>& steps, const StepInputs& inputs,
                                         const StepJobDefaults& defaults) {
  std::vector<PlannedStep> plan;
  plan.reserve(steps.size());
  // From step name to index in the plan. The lookups with at() below count on the steps being in
  // topological order, so that each predecessor is already entered.
  std::map<std::string, std::size_t, std::less<>> planned;
  for (const WorkflowStep& step : steps) {
    if (has_nul(step.name)) bind::raise_value_error("step names must not contain a NUL character");
    PlannedStep entry;
    entry.name = step.name;
    if (auto hit = inputs.cache_hits.find(step.name); hit != inputs.cache_hits.end()) {
      entry.kind = PlannedStepKind::CacheHit;
      entry.result_hash = hit->second;
    } else if (inputs.deferred.contains(step.name)) {
      entry.kind = PlannedStepKind::Deferred;
    } else {
      // Settings and payload are demanded only in this branch; a cache hit or a deferred step may
      // lack both.
      auto settings = inputs.metadata.find(step.name);
      if (settings == inputs.metadata.end()) {
        bind::raise_value_error(fmt::format("step '{}' missing from step_metadata", step.name));
      }
      auto payload = inputs.payloads.find(step.name);
      if (payload == inputs.payloads.end()) {
        bind::raise_value_error(fmt::format("step '{}' missing from node_payloads", step.name));
      }
      for (const std::string& predecessor : step.predecessors) {
        // The reference holds through the loop body because the plan grows only after the
        // predecessors are done.
        const PlannedStep& before = plan[planned.at(predecessor)];
        if (before.kind == PlannedStepKind::Deferred) {
          bind::raise_value_error(
              fmt::format("step '{}' depends on deferred step '{}', whose job does not exist yet", step.name,
                          predecessor));
        }
        // Parallel edges name a predecessor twice; its job is one dependency.
        const std::size_t index = planned.at(predecessor);
        // With a job step a at index 0, a cache hit b, and edges a, a and b into this step,
        // waits_for ends as {0}: the second a is found already and b has no job to wait for.
        if (before.kind == PlannedStepKind::Job && std::find(entry.waits_for.begin(), entry.waits_for.end(), index) ==
                                                       entry.waits_for.end()) {
          entry.waits_for.push_back(index);
        }
      }
      check_step_job(step.name, settings->second);
      entry.job = step_job(settings->second, std::move(payload->second), defaults);
    }
    // Entered before the push, while plan.size() is still the index this entry will get.
    planned.emplace(step.name, plan.size());
    plan.push_back(std::move(entry));
  }
  return plan;
}

}  // namespace drovek::python
