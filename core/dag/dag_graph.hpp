#pragma once
// The container under a Dag: nodes and edges addressed by 32-bit indices that
// never move (nothing is ever removed), so a node's index is its place in the
// order of insertion. Each node keeps its outgoing edges as a list threaded
// through the edges, newest first; parallel edges are kept.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace drovek::dag {

// The one value no node or edge can have: it marks the end of a list.
inline constexpr std::uint32_t kNoIndex = std::numeric_limits<std::uint32_t>::max();

struct DagEdge {
  double weight = 1.0;
  std::optional<std::string> label;
};

class DagGraph {
 public:
  struct Edge {
    std::uint32_t source;
    std::uint32_t target;
    DagEdge data;
    // The source's next older outgoing edge, or kNoIndex.
    std::uint32_t next_out;
  };

  std::size_t node_count() const { return names_.size(); }
  std::size_t edge_count() const { return edges_.size(); }
  const std::string& node_name(std::uint32_t node) const { return names_[node]; }
  const Edge& edge(std::uint32_t index) const { return edges_[index]; }

  // Fail with Graph once every index short of kNoIndex is taken.
  Result<std::uint32_t> add_node(std::string name);
  Result<std::uint32_t> add_edge(std::uint32_t source, std::uint32_t target, DagEdge data);

  // The newest outgoing edge of `node`, or kNoIndex; `next_out` leads on.
  std::uint32_t first_outgoing(std::uint32_t node) const { return first_out_[node]; }

 private:
  std::vector<std::string> names_;
  // Per node, its newest outgoing edge or kNoIndex.
  std::vector<std::uint32_t> first_out_;
  std::vector<Edge> edges_;
};

}  // namespace drovek::dag
