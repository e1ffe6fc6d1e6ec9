#pragma once
// Finishing a run once no node of it can change any more. Callers racing to
// finish one run (the reports of its last nodes, a finalisation) settle it
// by the store's compare-and-set: one of them moves it, and a run already
// final (cancelled, say) stays as it is.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/workflows/store.hpp"

namespace drovek::python {

// True when every node is terminal (none also for a run without nodes).
bool all_nodes_terminal(const std::vector<workflows::WorkflowNode>& nodes);
bool any_node_failed(const std::vector<workflows::WorkflowNode>& nodes);

// Moves the run from pending, running or paused to `state` with `error` and
// completed_at = `now`, in one write: whether this call moved it.
Result<bool> finish_run(const workflows::WorkflowStore& store, const std::string& run_id,
                        workflows::WorkflowRunState state, const std::optional<std::string>& error, std::int64_t now);

}  // namespace drovek::python
