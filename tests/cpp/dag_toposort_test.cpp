/*
 * Pins the topological order of a graph and the cache that keeps it. dag_topological_order reuses
 * the stored order while the graph is unchanged and computes it again after a change; the hit and
 * recompute counters show which of the two happened. Ties are settled by name, so whole orders can
 * be compared. The last test runs toposort_kahn on a bare container instead.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/dag/dag.hpp"
#include "core/dag/kahn.hpp"
#include "core/dag/toposort.hpp"
#include "support/dag_builder.hpp"

namespace drovek {
namespace {

using dag::Dag;
using testing::build_dag;
using testing::DagEdges;

std::vector<std::string> names_of(const std::vector<dag::TopoEntry>& order) {
  std::vector<std::string> names;
  for (const dag::TopoEntry& entry : order) names.push_back(entry.name);
  return names;
}

TEST(DagOrderTest, ServesPredecessorsFirstWithTiesBrokenByName) {
  struct Case {
    const char* what;
    std::vector<std::string> nodes;
    DagEdges edges;
    std::vector<std::string> order;
  };
  // Names compare as unsigned bytes, so B (0x42) comes before a (0x61), and 0xc3 comes last. With
  // two edges from a to b, b must still appear just once.
  const Case cases[] = {
      {"no edges", {"c", "a", "b"}, {}, {"a", "b", "c"}},
      // a becomes ready after y was queued, and waits behind it.
      {"queue, not priority", {"x", "y", "a"}, {{"x", "a"}}, {"x", "y", "a"}},
      {"two predecessors", {"c", "b", "a"}, {{"a", "c"}, {"b", "c"}}, {"a", "b", "c"}},
      {"successors by name", {"r", "z", "m", "a"}, {{"r", "m"}, {"r", "z"}, {"r", "a"}}, {"r", "a", "m", "z"}},
      {"bytes, unsigned", {"\xc3\xa9", "a", "ab", "B", "z"}, {}, {"B", "a", "ab", "z", "\xc3\xa9"}},
      {"parallel edges", {"b", "a"}, {{"a", "b"}, {"a", "b"}}, {"a", "b"}},
      {"chain against names", {"a", "b", "c"}, {{"c", "b"}, {"b", "a"}}, {"c", "b", "a"}},
      {"empty", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Dag graph = build_dag(c.nodes, c.edges);
    auto order = dag::dag_topological_order(graph);
    ASSERT_TRUE(order.ok()) << order.error().to_string();
    EXPECT_EQ(names_of(*order), c.order);
    // names_of drops the index, so it is checked here that each index leads to the node of that
    // name.
    for (const dag::TopoEntry& entry : *order) EXPECT_EQ(graph.graph().node_name(entry.index), entry.name);
  }
}

TEST(DagOrderTest, CachesTheOrderUntilTheGraphChanges) {
  Dag graph = build_dag({"b", "a"}, {{"b", "a"}});
  auto first = dag::dag_topological_order(graph);
  auto second = dag::dag_topological_order(graph);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(graph.topo_cache_recomputes(), 1u);
  EXPECT_EQ(graph.topo_cache_hits(), 1u);

  ASSERT_TRUE(dag::dag_add_node(graph, "0").ok());
  auto third = dag::dag_topological_order(graph);
  ASSERT_TRUE(third.ok());
  // The new node has no edges yet, so it is ready at the start together with b and sorts before
  // it.
  EXPECT_EQ(names_of(*third), (std::vector<std::string>{"0", "b", "a"}));
  EXPECT_EQ(graph.topo_cache_recomputes(), 2u);

  ASSERT_TRUE(dag::dag_add_edge(graph, "a", "0").ok());
  auto fourth = dag::dag_topological_order(graph);
  ASSERT_TRUE(fourth.ok());
  // With the edge a -> 0 the node has to wait for a and moves from first to last.
  EXPECT_EQ(names_of(*fourth), (std::vector<std::string>{"b", "a", "0"}));
  EXPECT_EQ(graph.topo_cache_recomputes(), 3u);
  // Still 1, since each call after a change had to recompute.
  EXPECT_EQ(graph.topo_cache_hits(), 1u);

  const Dag empty = dag::dag_new();
  ASSERT_TRUE(dag::dag_topological_order(empty).ok());
  auto cached = dag::dag_topological_order(empty);
  ASSERT_TRUE(cached.ok());
  EXPECT_TRUE(cached->empty());
  // An empty order counts as stored; taking emptiness for "nothing cached" would recompute on each
  // call.
  EXPECT_EQ(empty.topo_cache_hits(), 1u);
}

TEST(DagOrderTest, ReadersSharingTheGraphAllGetTheOrderAndAreAllCounted) {
  const Dag graph = build_dag({"d", "c", "b", "a"}, {{"a", "b"}, {"b", "c"}, {"a", "d"}});
  constexpr int kThreads = 4;
  constexpr int kCalls = 200;
  // Sized before the threads start, so each writes to its own slot and the outer vector does not
  // move.
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto order = dag::dag_topological_order(graph);
        // The first order becomes the reference for the later ones. Once the slot holds
        // "mismatch", no correct order equals it, so the mark stays to the end.
        if (order.ok() && (seen[t].empty() || names_of(*order) == seen[t])) seen[t] = names_of(*order);
        else seen[t] = {"mismatch"};
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  // Serving a releases b and d; serving b then releases c, which queues behind d.
  for (const auto& names : seen) EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "d", "c"}));
  // The split between hits and recomputes may vary with timing, so only the sum, 4 * 200 = 800, is
  // checked.
  EXPECT_EQ(graph.topo_cache_hits() + graph.topo_cache_recomputes(), std::uint64_t{kThreads * kCalls});
}

TEST(DagOrderTest, KahnRefusesAGraphWithACycle) {
  // Only a bare container can hold a cycle: a Dag refuses the closing edge.
  dag::DagGraph graph;
  for (const char* name : {"a", "b", "c", "free"}) ASSERT_TRUE(graph.add_node(name).ok());
  // The numbers are node indexes in the order added above: b and c point at each other, and a
  // leads into them.
  const std::pair<std::uint32_t, std::uint32_t> edges[] = {{0, 1}, {1, 2}, {2, 1}};
  for (const auto& [from, to] : edges) ASSERT_TRUE(graph.add_edge(from, to, {}).ok());
  // a and free have no incoming edges and can be served, so the cycle shows only in b and c being
  // left over.
  auto order = dag::toposort_kahn(graph);
  ASSERT_FALSE(order.ok());
  EXPECT_EQ(order.error(), "Graph contains a cycle");
}

}  // namespace
}  // namespace drovek
