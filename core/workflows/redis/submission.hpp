#pragma once
// A submitted run stored on Redis: the run, its nodes and the jobs of its
// steps written by one script, after the jobs' payloads in the same
// MULTI/EXEC, so that a submitter killed at any instant leaves all of it
// or none.
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/workflows/records.hpp"
#include "core/workflows/redis/client.hpp"
#include "core/workflows/store.hpp"

namespace drovek::workflows::redis_wf {

Result<std::vector<std::string>> insert_submitted_run(const Scope& scope, const WorkflowRun& run,
                                                      std::vector<WorkflowNode> nodes, std::vector<RunJob> jobs);

}  // namespace drovek::workflows::redis_wf
