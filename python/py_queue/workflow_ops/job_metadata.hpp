#pragma once
// The metadata that ties a workflow job to its run and node: the only link
// between the two, read back when the job's outcome is reported.
#include <optional>
#include <string>
#include <string_view>

namespace drovek::python {

struct WorkflowJobOwner {
  std::string run_id;
  std::string node_name;
};

// {"workflow_node_name":"...","workflow_run_id":"..."}: members sorted by
// name, no whitespace.
std::string workflow_job_metadata(const std::string& run_id, const std::string& node_name);

// The run and node a job's metadata names; absent for text that is not a JSON
// object holding both as strings (the job is then no workflow job). Other
// members are ignored.
std::optional<WorkflowJobOwner> read_workflow_job_metadata(std::string_view metadata);

}  // namespace drovek::python
