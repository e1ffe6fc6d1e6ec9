/*
 * Makes the jobs of a submission in two passes. The first checks every node and wait and finds
 * each job's node; the second calls `make` in order and passes the ids on, so bad input is refused
 * before the first call. The pointers kept between the passes lead into the caller's `nodes`,
 * which must not be resized meanwhile.
 */
#include "core/workflows/run_jobs.hpp"

#include <fmt/format.h>

#include <map>

namespace drovek::workflows {

Result<std::vector<std::string>> make_run_jobs(const std::string& run_id, std::vector<WorkflowNode>& nodes,
                                               std::vector<RunJob> jobs, const MakeJob& make) {
  std::map<std::string, WorkflowNode*, std::less<>> by_name;
  for (WorkflowNode& node : nodes) {
    if (node.run_id != run_id) {
      return CoreError::invalid_input(
          fmt::format("node '{}' of workflow run {} is not of run {}", node.node_name, node.run_id, run_id));
    }
    by_name.emplace(node.node_name, &node);
  }
  std::vector<WorkflowNode*> stamped;
  stamped.reserve(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const auto found = by_name.find(jobs[i].node_name);
    if (found == by_name.end()) return workflow_error_to_core(NodeNotFound{run_id, jobs[i].node_name});
    // Job 2 may wait for 0 and 1, not 2 or 3; this keeps ids[before] in range in the second pass.
    for (const std::size_t before : jobs[i].waits_for) {
      if (before >= i) {
        return CoreError::invalid_input(
            fmt::format("the job of step '{}' may only wait for the jobs before it", jobs[i].node_name));
      }
    }
    stamped.push_back(found->second);
  }
  std::vector<std::string> ids;
  ids.reserve(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    NewJob job = std::move(jobs[i].job);
    // Dependencies set by the caller are dropped; only `waits_for` counts.
    job.depends_on.clear();
    for (const std::size_t before : jobs[i].waits_for) job.depends_on.push_back(ids[before]);
    DROVEK_TRY_ASSIGN(std::string id, make(std::move(job)));
    stamped[i]->job_id = id;
    ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace drovek::workflows
