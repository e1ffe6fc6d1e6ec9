#pragma once
// Skipping the steps of a run that have not started, when it fails fast or is
// cancelled: their pending jobs are cancelled (with the jobs that wait for
// them) and the nodes become skipped.
#include <optional>
#include <string>
#include <vector>

#include "core/storage/backend.hpp"
#include "core/workflows/store.hpp"

namespace drovek::python {

// Every pending or ready node of `nodes` (the run's, as the caller read
// them); others are left alone. With `leave_started`, so is a node whose
// job could not be cancelled because it has started (running, or finished
// and not yet reported): its own report settles it (a run failing fast
// must not skip a sibling that is finishing at the same moment, nor a
// cancel a step whose body ran). Best effort: a
// failed cancel or skip is logged and the rest go on. Runs without the
// interpreter lock.
void skip_pending_nodes(const StorageBackend& backend, const workflows::WorkflowStore& store,
                        const std::string& run_id, const std::vector<workflows::WorkflowNode>& nodes,
                        const std::optional<std::string>& namespace_, bool leave_started);

}  // namespace drovek::python
