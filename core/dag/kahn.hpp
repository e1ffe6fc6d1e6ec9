#pragma once
// Kahn's topological order with ties broken by name, so that one graph always
// yields one order.
#include <cstdint>
#include <string>
#include <vector>

#include "core/dag/dag_graph.hpp"
#include "core/expected.hpp"

namespace drovek::dag {

// Node indices, every predecessor before its successors. The nodes without
// predecessors start the queue sorted by name; each node served then releases
// its successors in name order to the back of the queue, behind every node
// already waiting. Names compare by their bytes, unsigned. A graph in which
// some node never becomes ready fails with "Graph contains a cycle".
Expected<std::vector<std::uint32_t>, std::string> toposort_kahn(const DagGraph& graph);

}  // namespace drovek::dag
