/*
 * Builds graphs through dag_add_node and dag_add_edge, which return a result or a refusal. An
 * accepted change raises the generation by one, while a refused one must leave the generation and
 * the counts as they were. The cycle cases also pin which path the message names, since the order
 * of the search shows in it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/dag/construction.hpp"
#include "core/dag/dag.hpp"
#include "support/dag_builder.hpp"

namespace drovek {
namespace {

using dag::Dag;
using testing::build_dag;
using testing::DagEdges;

TEST(DagConstructionTest, RefusesAnEdgeClosingACycleNamingTheShortestPath) {
  struct Case {
    const char* what;
    std::vector<std::string> nodes;
    DagEdges edges;
    // The path in the message runs from `to` to `from`, over the existing edges that the new edge
    // would close into a cycle.
    std::string from, to, message;
  };
  const Case cases[] = {
      {"self-loop", {"a"}, {}, "a", "a", "Cycle detected: Edge a -> a would create a cycle: a"},
      {"two nodes", {"a", "b"}, {{"a", "b"}}, "b", "a", "Cycle detected: Edge b -> a would create a cycle: a -> b"},
      {"three nodes", {"a", "b", "c"}, {{"a", "b"}, {"b", "c"}}, "c", "a",
       "Cycle detected: Edge c -> a would create a cycle: a -> b -> c"},
      // Of two equally short paths, the one over a's newer edge is found first.
      {"equal-length tie", {"a", "b", "c", "d"}, {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}}, "d", "a",
       "Cycle detected: Edge d -> a would create a cycle: a -> c -> d"},
      // The direct edge wins over the longer path added before it.
      {"shortest", {"a", "b", "c", "d"}, {{"a", "b"}, {"b", "c"}, {"c", "d"}, {"a", "d"}}, "d", "a",
       "Cycle detected: Edge d -> a would create a cycle: a -> d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Dag graph = build_dag(c.nodes, c.edges);
    // Taken after build_dag, whose own insertions have already raised it.
    const std::uint64_t generation = graph.generation();
    auto refused = dag::dag_add_edge(graph, c.from, c.to, 2.0, "label");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::CycleDetected);
    EXPECT_EQ(refused.error().to_string(), c.message);
    EXPECT_EQ(graph.generation(), generation);
    EXPECT_EQ(graph.graph().edge_count(), c.edges.size());
  }
}

TEST(DagConstructionTest, RefusesDuplicateNamesAndUnknownEndsLeavingTheGraphAlone) {
  Dag graph = dag::dag_new();
  auto first = dag::dag_add_node(graph, "a");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first->name, "a");
  EXPECT_EQ(first->seq, 0u);

  auto again = dag::dag_add_node(graph, "a");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), ErrorKind::DuplicateNode);
  EXPECT_EQ(again.error().to_string(), "Duplicate node: a");
  EXPECT_EQ(graph.graph().node_count(), 1u);
  // The one accepted node counts; the refused duplicate does not.
  EXPECT_EQ(graph.generation(), 1u);

  // The source is looked up first.
  struct Unknown {
    const char* from;
    const char* to;
    const char* message;
  };
  // With both ends unknown, only x is named. The third case shows that a known target does not
  // hide an unknown source.
  for (const Unknown& c : {Unknown{"x", "y", "Node not found: x"}, Unknown{"a", "y", "Node not found: y"},
                           Unknown{"y", "a", "Node not found: y"}}) {
    auto refused = dag::dag_add_edge(graph, c.from, c.to);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::NodeNotFound);
    EXPECT_EQ(refused.error().to_string(), c.message);
  }
  EXPECT_EQ(graph.generation(), 1u);
  EXPECT_EQ(graph.graph().edge_count(), 0u);

  auto second = dag::dag_add_node(graph, "b");
  ASSERT_TRUE(second.ok());
  // The refused duplicate used up no sequence number, so b follows a directly.
  EXPECT_EQ(second->seq, 1u);
  EXPECT_EQ(*dag::dag_node_index(graph, "b"), 1u);
}

TEST(DagConstructionTest, KeepsParallelEdgesShortcutsAndWeightsAsGiven) {
  Dag graph = build_dag({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}});
  ASSERT_TRUE(dag::dag_add_edge(graph, "a", "c").ok());  // beside a -> b -> c, not against it
  // A second edge between the same nodes is kept as an edge of its own, and its NaN weight is
  // stored as given.
  ASSERT_TRUE(dag::dag_add_edge(graph, "a", "b", std::nan(""), "again").ok());
  ASSERT_TRUE(dag::dag_add_edge(graph, "b", "c", -2.5).ok());
  // Three nodes, then two edges from build_dag and three added here.
  EXPECT_EQ(graph.generation(), 3u + 5u);

  const dag::DagGraph& g = graph.graph();
  ASSERT_EQ(g.edge_count(), 5u);
  // Edges are numbered in the order they were added. Edge 0 was given no weight and reads 1.0.
  EXPECT_EQ(g.edge(0).data.weight, 1.0);
  EXPECT_FALSE(g.edge(0).data.label.has_value());
  EXPECT_EQ(g.edge(3).source, 0u);
  EXPECT_EQ(g.edge(3).target, 1u);
  EXPECT_TRUE(std::isnan(g.edge(3).data.weight));
  EXPECT_EQ(g.edge(3).data.label, "again");
  EXPECT_EQ(g.edge(4).data.weight, -2.5);

  // a's outgoing edges, newest first: the parallel a -> b, a -> c, a -> b.
  std::vector<std::uint32_t> outgoing;
  // next_out links each edge to the next older one from the same source and ends at kNoIndex.
  // Edges 0, 2 and 3 leave a; 1 and 4 leave b and must not appear.
  for (std::uint32_t e = g.first_outgoing(0); e != dag::kNoIndex; e = g.edge(e).next_out) outgoing.push_back(e);
  EXPECT_EQ(outgoing, (std::vector<std::uint32_t>{3, 2, 0}));
}

}  // namespace
}  // namespace drovek
