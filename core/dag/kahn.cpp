/*
 * Orders the nodes by repeatedly serving one that has no unserved predecessor. Incoming edges are
 * counted first, the nodes with none start the queue, and serving a node lowers the counts of its
 * successors.
 */
#include "core/dag/kahn.hpp"

#include <algorithm>
#include <deque>

namespace drovek::dag {

Expected<std::vector<std::uint32_t>, std::string> toposort_kahn(const DagGraph& graph) {
  const std::size_t count = graph.node_count();
  // std::string compares its bytes as unsigned char.
  const auto by_name = [&](std::uint32_t a, std::uint32_t b) { return graph.node_name(a) < graph.node_name(b); };

  // Parallel edges count once each.
  std::vector<std::size_t> in_degree(count, 0);
  for (std::size_t e = 0; e < graph.edge_count(); ++e) ++in_degree[graph.edge(static_cast<std::uint32_t>(e)).target];

  std::vector<std::uint32_t> ready;
  for (std::uint32_t node = 0; node < count; ++node) {
    if (in_degree[node] == 0) ready.push_back(node);
  }
  std::sort(ready.begin(), ready.end(), by_name);
  std::deque<std::uint32_t> queue(ready.begin(), ready.end());

  std::vector<std::uint32_t> order;
  order.reserve(count);
  std::vector<std::uint32_t> successors;
  while (!queue.empty()) {
    const std::uint32_t node = queue.front();
    queue.pop_front();
    order.push_back(node);
    successors.clear();
    for (std::uint32_t e = graph.first_outgoing(node); e != kNoIndex; e = graph.edge(e).next_out) {
      successors.push_back(graph.edge(e).target);
    }
    std::sort(successors.begin(), successors.end(), by_name);
    // A target appears here once per parallel edge, matching how it was counted: two edges a -> b
    // give b a count of 2, which falls to 1 and then 0, so b is queued once.
    for (const std::uint32_t next : successors) {
      if (--in_degree[next] == 0) queue.push_back(next);
    }
  }
  // Nodes on a cycle, or behind one, never reach zero and so are missing from the order.
  if (order.size() != count) return std::string("Graph contains a cycle");
  return order;
}

}  // namespace drovek::dag
