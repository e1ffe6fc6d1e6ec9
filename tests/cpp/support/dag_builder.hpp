#pragma once
// Builds a Dag from node names and edges (from, to), in the order given; a
// refusal fails the test that asked for the graph.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/dag/construction.hpp"
#include "core/dag/dag.hpp"

namespace drovek::testing {

using DagEdges = std::vector<std::pair<std::string, std::string>>;

inline dag::Dag build_dag(const std::vector<std::string>& nodes, const DagEdges& edges) {
  dag::Dag graph = dag::dag_new();
  for (const std::string& node : nodes) {
    auto added = dag::dag_add_node(graph, node);
    if (!added) ADD_FAILURE() << added.error().to_string();
  }
  for (const auto& [from, to] : edges) {
    auto added = dag::dag_add_edge(graph, from, to);
    if (!added) ADD_FAILURE() << added.error().to_string();
  }
  return graph;
}

}  // namespace drovek::testing
