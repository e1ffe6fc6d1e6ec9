/*
 * Stores an edge only after proving that it closes no cycle. Both names are resolved to indices,
 * then the existing edges are searched for a way from the new edge's target back to its source. If
 * there is one, its node names go into the error; otherwise the edge is stored and the cached
 * order dropped.
 */
#include "core/dag/construction.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <deque>

namespace drovek::dag {

Status dag_add_edge(Dag& dag, std::string_view from, std::string_view to, std::optional<double> weight,
                    std::optional<std::string> label) {
  DROVEK_TRY_ASSIGN(const std::uint32_t from_index, dag_node_index(dag, from));
  DROVEK_TRY_ASSIGN(const std::uint32_t to_index, dag_node_index(dag, to));
  // Searched before the edge is stored, so a refusal has nothing to undo. With a -> b -> c
  // present, adding c -> a starts at a, meets c through b and reports a -> b -> c.
  if (const auto path = dag_find_path(dag, from_index, to_index)) {
    return CoreError(ErrorKind::CycleDetected, fmt::format("Edge {} -> {} would create a cycle: {}", from, to,
                                                           fmt::join(dag_path_names(dag, *path), " -> ")));
  }
  DROVEK_TRY(dag.graph_.add_edge(from_index, to_index, DagEdge{weight.value_or(1.0), std::move(label)}));
  dag_invalidate_topo_cache(dag);
  return {};
}

std::optional<std::vector<std::uint32_t>> dag_find_path(const Dag& dag, std::uint32_t from_index,
                                                        std::uint32_t to_index) {
  if (from_index == to_index) return std::vector<std::uint32_t>{from_index};

  // Breadth first from the new edge's target, looking for its source: the
  // first edge that reaches the source ends the search, so the path is one
  // of the shortest.
  const DagGraph& graph = dag.graph();
  std::vector<bool> visited(graph.node_count(), false);
  // The start keeps kNoIndex: the walk back stops on reaching it and never reads its parent.
  std::vector<std::uint32_t> parent(graph.node_count(), kNoIndex);
  std::deque<std::uint32_t> queue{to_index};
  visited[to_index] = true;
  while (!queue.empty()) {
    const std::uint32_t node = queue.front();
    queue.pop_front();
    for (std::uint32_t e = graph.first_outgoing(node); e != kNoIndex; e = graph.edge(e).next_out) {
      const std::uint32_t target = graph.edge(e).target;
      if (target == from_index) {
        std::vector<std::uint32_t> path{from_index, node};
        while (path.back() != to_index) path.push_back(parent[path.back()]);
        std::reverse(path.begin(), path.end());
        return path;
      }
      // Marked when queued rather than when served, so a node is queued once and its parent is the
      // first node that reached it.
      if (!visited[target]) {
        visited[target] = true;
        parent[target] = node;
        queue.push_back(target);
      }
    }
  }
  return std::nullopt;
}

std::vector<std::string> dag_path_names(const Dag& dag, const std::vector<std::uint32_t>& path) {
  std::vector<std::string> names;
  names.reserve(path.size());
  for (const std::uint32_t node : path) names.push_back(dag.graph().node_name(node));
  return names;
}

}  // namespace drovek::dag
