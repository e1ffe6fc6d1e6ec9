#pragma once
// Listings of runs on Redis. The ids come from one index (every run, a
// state's set, or the sets of every version of a definition name) with
// their created_at scores, newest first by (created_at, id); the runs are
// then read a batch at a time over one connection and filtered by the
// store's namespace and the state asked for, until the page is full.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/workflows/redis/client.hpp"
#include "core/workflows/store.hpp"

namespace drovek::workflows::redis_wf {

Result<std::vector<WorkflowRun>> list_runs(const Scope& scope, const RunFilter& filter, std::int64_t limit,
                                           std::int64_t offset);
Result<std::vector<WorkflowRun>> list_runs_after(const Scope& scope, const RunFilter& filter, std::int64_t limit,
                                                 const std::optional<RunCursor>& after);
Result<std::vector<WorkflowRun>> list_child_runs(const Scope& scope, const std::string& parent_run_id);

}  // namespace drovek::workflows::redis_wf
