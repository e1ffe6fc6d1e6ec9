/*
 * Follows a graph to JSON text and back: dag_to_json writes it, read_serializable_graph parses
 * text into plain lists of nodes and edges, and dag_from_serializable builds a new graph from
 * those lists. The two reading steps refuse different things. The parser reports bad syntax or a
 * wrong shape as a Json error with a position, while the rebuild reports duplicate nodes, unknown
 * ends and cycles, so text that parses may still not make a graph.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/dag/construction.hpp"
#include "core/dag/dag.hpp"
#include "core/dag/graph_json_reader.hpp"
#include "core/dag/serialization.hpp"
#include "core/dag/toposort.hpp"
#include "support/dag_builder.hpp"

namespace drovek {
namespace {

using dag::Dag;
using testing::build_dag;

// Writes a graph that is expected to be writable. EXPECT is used because ASSERT needs a function
// returning void; after a failure the caller gets an empty string and its own comparison goes on.
std::string to_json(const Dag& graph) {
  auto text = dag::dag_to_json(graph);
  // The streamed part runs only when the check fails, so error() is not asked of a good result.
  EXPECT_TRUE(text.ok()) << text.error().to_string();
  return text.ok() ? *text : std::string();
}

// Parses the text and builds a graph from it. A step that fails marks the test and is replaced by
// an empty graph, so there is a graph to return in either case.
Dag rebuild(std::string_view text) {
  auto read = dag::read_serializable_graph(text);
  EXPECT_TRUE(read.ok()) << read.error().to_string();
  // The parsed lists are moved out here, so `read` must not be used afterwards.
  auto rebuilt = dag::dag_from_serializable(read.ok() ? std::move(read).value() : dag::SerializableGraph{});
  EXPECT_TRUE(rebuilt.ok()) << rebuilt.error().to_string();
  return rebuilt.ok() ? std::move(rebuilt).value() : dag::dag_new();
}

// Expected text for two nodes and one plain edge: the weight is written even though none was
// given, and an absent label leaves no member behind.
constexpr const char* kOneEdge =
    "{\n"
    "  \"nodes\": [\n"
    "    {\n"
    "      \"name\": \"a\"\n"
    "    },\n"
    "    {\n"
    "      \"name\": \"b\"\n"
    "    }\n"
    "  ],\n"
    "  \"edges\": [\n"
    "    {\n"
    "      \"from\": \"a\",\n"
    "      \"to\": \"b\",\n"
    "      \"weight\": 1.0\n"
    "    }\n"
    "  ]\n"
    "}";

TEST(DagJsonTest, WritesPrettyTextByteForByte) {
  // An empty list stays on one line as [], with no line break inside.
  EXPECT_EQ(to_json(dag::dag_new()), "{\n  \"nodes\": [],\n  \"edges\": []\n}");
  EXPECT_EQ(to_json(build_dag({"a", "b"}, {{"a", "b"}})), kOneEdge);

  // Mixes characters that need escaping with ones that do not: the quote, backslash, newline, 0x01
  // and 0x1f are escaped, while 0x7f, the slash and the two-byte UTF-8 character are written as
  // they are.
  Dag labelled = build_dag({"n\"\\\n\x01\x1f\x7f/\xc3\xa9"}, {});
  ASSERT_TRUE(dag::dag_add_node(labelled, "m").ok());
  // The edge starts at m, yet m is listed second: nodes are written in the order they were added.
  ASSERT_TRUE(dag::dag_add_edge(labelled, "m", "n\"\\\n\x01\x1f\x7f/\xc3\xa9", 0.5, "\t").ok());
  EXPECT_EQ(to_json(labelled),
            "{\n"
            "  \"nodes\": [\n"
            "    {\n"
            "      \"name\": \"n\\\"\\\\\\n\\u0001\\u001f\x7f/\xc3\xa9\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"m\"\n"
            "    }\n"
            "  ],\n"
            "  \"edges\": [\n"
            "    {\n"
            "      \"from\": \"m\",\n"
            "      \"to\": \"n\\\"\\\\\\n\\u0001\\u001f\x7f/\xc3\xa9\",\n"
            "      \"weight\": 0.5,\n"
            "      \"label\": \"\\t\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(DagJsonTest, WritesWeightsWithTheFewestDigitsAndNotFiniteOnesAsNull) {
  const double inf = std::numeric_limits<double>::infinity();
  // The form changes with size: 1e-5 is written out as 0.00001, while 1e-6 takes an exponent, and
  // large values carry a plus sign, as in 1.5e+16. Whole numbers keep their .0, and negative zero
  // keeps its sign.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},         {250.0, "250.0"},   {0.5, "0.5"},         {1e-5, "0.00001"},
      {1e-6, "1e-6"},       {1.5e16, "1.5e+16"}, {5e-324, "5e-324"},  {0.0, "0.0"},
      {-0.0, "-0.0"},       {-3.25, "-3.25"},   {0.1, "0.1"},         {std::nan(""), "null"},
      {inf, "null"},        {-inf, "null"},
  };
  for (const auto& [weight, text] : cases) {
    Dag graph = build_dag({"a", "b"}, {});
    ASSERT_TRUE(dag::dag_add_edge(graph, "a", "b", weight).ok());
    // The line break and brace after the number belong to the search: without them 0.5 would also
    // match a longer number such as 0.55.
    EXPECT_NE(to_json(graph).find(std::string("\"weight\": ") + text + "\n    }"), std::string::npos) << text;
  }
}

TEST(DagJsonTest, RefusesToWriteTextThatIsNotUtf8) {
  struct Case {
    const char* node;
    std::optional<std::string> label;
    const char* message;
  };
  // 0xff occurs nowhere in UTF-8, and 0xc3 opens a two-byte character whose second byte is missing
  // here.
  const Case cases[] = {
      {"\xff", std::nullopt, "Graph error: JSON serialization failed: node name is not valid UTF-8"},
      {"b", "\xc3", "Graph error: JSON serialization failed: edge label is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    Dag graph = build_dag({"a", c.node}, {});
    // The graph accepts such bytes as a name or label; the refusal comes when it is written.
    ASSERT_TRUE(dag::dag_add_edge(graph, "a", c.node, std::nullopt, c.label).ok());
    auto text = dag::dag_to_json(graph);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().kind(), ErrorKind::Graph);
    EXPECT_EQ(text.error().to_string(), c.message);
  }
}

TEST(DagJsonTest, WriteReadRebuildKeepsNamesEdgesWeightsLabelsAndOrder) {
  // The edges carry what is easily lost on the way: a negative zero, the smallest positive double,
  // an empty label beside absent ones, and two edges between the same nodes. The node names are
  // not in alphabetical order, so sorting them would show.
  Dag graph = build_dag({"start", "b", "a", "end"}, {{"start", "b"}});
  ASSERT_TRUE(dag::dag_add_edge(graph, "start", "a", -0.0, "x\"y").ok());
  ASSERT_TRUE(dag::dag_add_edge(graph, "a", "end", 5e-324).ok());
  ASSERT_TRUE(dag::dag_add_edge(graph, "b", "end", 1.5e16, "\xc3\xa9\n").ok());
  ASSERT_TRUE(dag::dag_add_edge(graph, "start", "b", 0.1, "").ok());

  const std::string text = to_json(graph);
  const Dag rebuilt = rebuild(text);
  // Four nodes and five edges, each counted as an insertion into the new graph.
  EXPECT_EQ(rebuilt.generation(), 4u + 5u);
  EXPECT_EQ(to_json(rebuilt), text);

  const dag::SerializableGraph before = dag::dag_to_serializable(graph);
  const dag::SerializableGraph after = dag::dag_to_serializable(rebuilt);
  EXPECT_EQ(after.nodes, before.nodes);
  ASSERT_EQ(after.edges.size(), before.edges.size());
  for (std::size_t i = 0; i < before.edges.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after.edges[i].from, before.edges[i].from);
    EXPECT_EQ(after.edges[i].to, before.edges[i].to);
    // Compared as bytes because == takes -0.0 and 0.0 for equal, so a lost sign would go unseen.
    EXPECT_EQ(std::memcmp(&after.edges[i].weight, &before.edges[i].weight, sizeof(double)), 0);
    EXPECT_EQ(after.edges[i].label, before.edges[i].label);
  }
  auto order_before = dag::dag_topological_order(graph);
  auto order_after = dag::dag_topological_order(rebuilt);
  ASSERT_TRUE(order_before.ok() && order_after.ok());
  EXPECT_EQ(*order_after, *order_before);
}

TEST(DagJsonTest, ReadsObjectsInAnyOrderAndArraysDroppingPayloads) {
  // The edges come first and name nodes listed after them; an integer weight
  // reads as a double; unknown members and payloads are passed over.
  const Dag graph = rebuild(
      R"({"edges":[{"weight":2,"to":"b","extra":[1,{"x":null}],"from":"a","label":null},["b","c",0.5,"l"]],)"
      R"( "nodes":[["a",null],{"payload":{"k":[1,2]},"name":"b"},{"name":"c","payload":null,"other":true}],)"
      "\"unknown\":1}  \n\t\r");
  // The null label counts as absent, so the first edge is written without one, and its integer
  // weight 2 comes out as 2.0.
  EXPECT_EQ(to_json(graph),
            "{\n"
            "  \"nodes\": [\n"
            "    {\n"
            "      \"name\": \"a\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"b\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"c\"\n"
            "    }\n"
            "  ],\n"
            "  \"edges\": [\n"
            "    {\n"
            "      \"from\": \"a\",\n"
            "      \"to\": \"b\",\n"
            "      \"weight\": 2.0\n"
            "    },\n"
            "    {\n"
            "      \"from\": \"b\",\n"
            "      \"to\": \"c\",\n"
            "      \"weight\": 0.5,\n"
            "      \"label\": \"l\"\n"
            "    }\n"
            "  ]\n"
            "}");

  // The outermost value may be an array too, with the nodes first and the edges second.
  const Dag from_array = rebuild(R"([[["x",{"p":1}]],[]])");
  EXPECT_EQ(from_array.graph().node_count(), 1u);
  EXPECT_EQ(from_array.graph().node_name(0), "x");

  // The outermost object, the list and the node take three of the 127 levels.
  const std::string deepest = R"({"nodes":[{"name":"a","payload":)" + std::string(124, '[') + std::string(124, ']') +
                              R"(}],"edges":[]})";
  // 3 + 124 makes exactly 127 levels; the refusal test below nests 125 and is one too deep.
  EXPECT_TRUE(dag::read_serializable_graph(deepest).ok());
}

TEST(DagJsonTest, ReaderRefusesWhatIsNotAGraph) {
  struct Case {
    std::string text;
    // Only the start of the expected detail; the position that follows is checked separately.
    std::string message;
  };
  // The array form must be complete: an edge of three values is refused for its length, though an
  // object may leave its label out. A repeated known field is refused, while unknown ones are
  // passed over.
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {R"("graph")", R"(invalid type: string "graph", expected struct SerializableGraph)"},
      {R"({"nodes":[]})", "missing field `edges`"},
      {R"({"nodes":[],"edges":[],"nodes":[]})", "duplicate field `nodes`"},
      {R"({"nodes":{},"edges":[]})", "invalid type: map, expected a sequence"},
      {R"([[]])", "invalid length 1, expected struct SerializableGraph with 2 elements"},
      {R"({"nodes":["a"],"edges":[]})", R"(invalid type: string "a", expected struct SerializableNode)"},
      {R"({"nodes":[{"name":1}],"edges":[]})", "invalid type: integer `1`, expected a string"},
      {R"({"nodes":[{"payload":1}],"edges":[]})", "missing field `name`"},
      {R"({"nodes":[["a"]],"edges":[]})", "invalid length 1, expected struct SerializableNode with 2 elements"},
      {R"({"nodes":[],"edges":[1]})", "invalid type: integer `1`, expected struct SerializableEdge"},
      {R"({"nodes":[],"edges":[{"from":"a","to":"b"}]})", "missing field `weight`"},
      {R"({"nodes":[],"edges":[{"from":"a","to":"b","weight":null}]})", "invalid type: null, expected f64"},
      {R"({"nodes":[],"edges":[{"from":"a","to":"b","weight":"1"}]})", R"(invalid type: string "1", expected f64)"},
      {R"({"nodes":[],"edges":[{"from":"a","to":"b","weight":1,"weight":2}]})", "duplicate field `weight`"},
      {R"({"nodes":[],"edges":[{"from":"a","to":"b","weight":1,"label":5}]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"nodes":[],"edges":[["a","b",1]]})", "invalid length 3, expected struct SerializableEdge with 4 elements"},
      {R"({"nodes":[],"edges":[]} x)", "trailing characters at line 1 column 25"},
      {R"({"nodes":[{"name":"a","payload":)" + std::string(125, '[') + std::string(125, ']') + R"(}],"edges":[]})",
       "recursion limit exceeded"},
  };
  for (const Case& c : cases) {
    // Cut short because the nested case is about 300 characters long.
    SCOPED_TRACE(c.text.substr(0, 60));
    auto read = dag::read_serializable_graph(c.text);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind(), ErrorKind::Json);
    // Every refusal says where reading stopped.
    EXPECT_TRUE(read.error().detail().starts_with(c.message)) << read.error().detail();
    EXPECT_NE(read.error().detail().find(" at line "), std::string::npos) << read.error().detail();
  }

  // A NaN weight is written as null, which no reader takes for a weight.
  Dag graph = build_dag({"a", "b"}, {});
  ASSERT_TRUE(dag::dag_add_edge(graph, "a", "b", std::nan("")).ok());
  auto read = dag::read_serializable_graph(to_json(graph));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().to_string(), "json error: invalid type: null, expected f64 at line 14 column 17");
}

TEST(DagJsonTest, RebuildRefusesDuplicatesUnknownNodesAndCycles) {
  struct Case {
    const char* text;
    ErrorKind kind;
    const char* message;
  };
  // The second case has both ends unknown and names p, the source, just as adding the edge by hand
  // does.
  const Case cases[] = {
      {R"({"nodes":[{"name":"a"},{"name":"a"}],"edges":[]})", ErrorKind::DuplicateNode, "Duplicate node: a"},
      {R"({"nodes":[{"name":"a"}],"edges":[{"from":"p","to":"q","weight":1}]})", ErrorKind::NodeNotFound,
       "Node not found: p"},
      {R"({"nodes":[{"name":"a"}],"edges":[{"from":"a","to":"q","weight":1}]})", ErrorKind::NodeNotFound,
       "Node not found: q"},
      {R"({"nodes":[{"name":"a"}],"edges":[{"from":"a","to":"a","weight":1}]})", ErrorKind::CycleDetected,
       "Cycle detected: Edge a -> a would create a cycle: a"},
      {R"({"nodes":[["a",null],["b",null]],"edges":[["a","b",1,null],["b","a",1,null]]})", ErrorKind::CycleDetected,
       "Cycle detected: Edge b -> a would create a cycle: a -> b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = dag::read_serializable_graph(c.text);
    // Parsing has to succeed, so that the refusal below can only come from the rebuild.
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    auto rebuilt = dag::dag_from_serializable(std::move(read).value());
    ASSERT_FALSE(rebuilt.ok());
    EXPECT_EQ(rebuilt.error().kind(), c.kind);
    EXPECT_EQ(rebuilt.error().to_string(), c.message);
  }
}

}  // namespace
}  // namespace drovek
