#pragma once
// Storing a checked submission: the definition (reused when the same graph
// and steps were stored under the name and version before), then the run
// with every node and the jobs of its steps in one write of the store, so
// that a submitter killed at any instant leaves either no run and no job
// or a whole running run. A definition stored without a run is harmless:
// the next submission of the name and version reuses it.
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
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
};

struct SubmittedRun {
  std::string run_id;
  std::string definition_id;
};

// Needs no interpreter lock. A name and version stored with another graph
// or step map is refused ("workflow definition already exists: {} v{}")
// before the run is written; a failure of the run's write stores none of
// it and is returned.
Result<SubmittedRun> store_workflow_submission(const workflows::WorkflowStore& store, WorkflowSubmission submission);

}  // namespace drovek::python
