#pragma once
// The metadata that ties a workflow job to its run and node: the only link
// between the two, read back when the job's outcome is reported.
#include <string>

namespace drovek::python {

// {"workflow_node_name":"...","workflow_run_id":"..."}: members sorted by
// name, no whitespace.
std::string workflow_job_metadata(const std::string& run_id, const std::string& node_name);

}  // namespace drovek::python
