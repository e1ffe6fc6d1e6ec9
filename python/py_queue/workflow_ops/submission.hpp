#pragma once
// Storing a checked submission: the definition (reused when the same graph
// and steps were stored under the name and version before), the run, every
// node, then the jobs. A job is only ever stored once its run is running and
// its node exists, so a job that finishes at once finds both.
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/backend.hpp"
#include "core/workflows/records.hpp"
#include "core/workflows/store.hpp"
#include "python/py_queue/workflow_ops/submission_plan.hpp"

namespace drovek::python {

struct WorkflowSubmission {
  // Stored unless the name and version have one already.
  workflows::WorkflowDefinition definition;
  std::optional<std::string> params;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> parent_node_name;
  std::vector<PlannedStep> steps;
  // The queue's, for cancelling what a failed submission enqueued.
  std::optional<std::string> namespace_;
};

struct SubmittedRun {
  std::string run_id;
  std::string definition_id;
};

// Needs no interpreter lock. A name and version stored with another graph
// or step map is refused ("workflow definition already exists: {} v{}")
// before the run is written. A failure once the run is stored cancels the
// jobs already enqueued and leaves the run failed with the error's text
// (a run that went final meanwhile keeps its state); the error is
// returned. A run cancelled before its jobs are enqueued gets none, and a
// step whose predecessor's job has already failed or been cancelled gets
// none, nor do the steps after it.
Result<SubmittedRun> store_workflow_submission(const StorageBackend& backend, const workflows::WorkflowStore& store,
                                               WorkflowSubmission submission);

}  // namespace drovek::python
