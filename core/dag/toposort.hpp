#pragma once
// A Dag's topological order as names, cached in the Dag until it next changes.
#include <cstdint>
#include <vector>

#include "core/dag/dag.hpp"
#include "core/dag/dag_graph.hpp"
#include "core/result.hpp"

namespace drovek::dag {

// The order of toposort_kahn, computed on the first call after a change and
// copied out of the cache until the next one. Takes the Dag shared: several
// readers may call it at once. Fails with CycleDetected "Graph contains a
// cycle" only if the graph holds one, which construction never lets happen.
Result<std::vector<TopoEntry>> dag_topological_order(const Dag& dag);

std::vector<TopoEntry> toposort_indices_to_names(const std::vector<std::uint32_t>& indices, const DagGraph& graph);

}  // namespace drovek::dag
