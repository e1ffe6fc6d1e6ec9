#pragma once
// The jobs of a submission, made the same way on every store before it
// writes them with their run: in order, each given the ids of the earlier
// jobs it waits for, and each stamped on its node.
#include <functional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/workflows/records.hpp"
#include "core/workflows/store.hpp"

namespace drovek::workflows {

// Makes one job (the store's own way: stored in the caller's transaction,
// or put in the batch of a script) and answers its id.
using MakeJob = std::function<Result<std::string>(NewJob)>;

// The jobs' ids, in order. Checks everything before making any job: a node
// of another run than `run_id` and a job that waits for itself or a later
// job fail with InvalidInput, a job whose node is not in `nodes` with
// NodeNotFound.
Result<std::vector<std::string>> make_run_jobs(const std::string& run_id, std::vector<WorkflowNode>& nodes,
                                               std::vector<RunJob> jobs, const MakeJob& make);

}  // namespace drovek::workflows
