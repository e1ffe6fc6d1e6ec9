/*
 * Appends nodes and edges to vectors and returns their positions as indices.
 */
#include "core/dag/dag_graph.hpp"

namespace drovek::dag {

Result<std::uint32_t> DagGraph::add_node(std::string name) {
  if (names_.size() >= kNoIndex) return CoreError(ErrorKind::Graph, "node index space exhausted");
  names_.push_back(std::move(name));
  first_out_.push_back(kNoIndex);
  return static_cast<std::uint32_t>(names_.size() - 1);
}

Result<std::uint32_t> DagGraph::add_edge(std::uint32_t source, std::uint32_t target, DagEdge data) {
  if (edges_.size() >= kNoIndex) return CoreError(ErrorKind::Graph, "edge index space exhausted");
  const auto index = static_cast<std::uint32_t>(edges_.size());
  // The old head must be saved in the new edge before it is replaced: if edge 0 led the list, edge
  // 1 points to 0 and the list reads 1, 0.
  edges_.push_back(Edge{source, target, std::move(data), first_out_[source]});
  first_out_[source] = index;
  return index;
}

}  // namespace drovek::dag
