#pragma once
// What ties a job to its workflow node: the job's metadata names the run and
// the node, and nothing else links them.
#include <optional>
#include <string>
#include <string_view>

namespace drovek::python {

struct WorkflowJobOwner {
  std::string run_id;
  std::string node_name;
};

// {"workflow_node_name":...,"workflow_run_id":...}, compact.
std::string workflow_job_metadata(const std::string& run_id, const std::string& node_name);

// The run and node a job's metadata names; absent for text that is not a JSON
// object holding both as strings (the job is then no workflow job). Other
// members are ignored.
std::optional<WorkflowJobOwner> read_workflow_job_metadata(std::string_view metadata);

}  // namespace drovek::python
