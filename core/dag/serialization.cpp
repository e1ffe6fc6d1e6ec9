/*
 * Converts a Dag to plain records and JSON text, and rebuilds a Dag from such records through the
 * same checked insertions that any other caller uses.
 */
#include "core/dag/serialization.hpp"

#include "core/dag/construction.hpp"
#include "core/dag/graph_json_writer.hpp"

namespace drovek::dag {

SerializableGraph dag_to_serializable(const Dag& dag) {
  const DagGraph& graph = dag.graph();
  SerializableGraph out;
  out.nodes.reserve(graph.node_count());
  // Index order is insertion order, so a Dag rebuilt from these lists gives its nodes and edges
  // the same indices again.
  for (std::size_t node = 0; node < graph.node_count(); ++node) {
    out.nodes.push_back(SerializableNode{graph.node_name(static_cast<std::uint32_t>(node))});
  }
  out.edges.reserve(graph.edge_count());
  for (std::size_t index = 0; index < graph.edge_count(); ++index) {
    const DagGraph::Edge& edge = graph.edge(static_cast<std::uint32_t>(index));
    out.edges.push_back(SerializableEdge{graph.node_name(edge.source), graph.node_name(edge.target),
                                         edge.data.weight, edge.data.label});
  }
  return out;
}

Result<std::string> dag_to_json(const Dag& dag) {
  std::string buffer;
  buffer.reserve(128);
  auto written = write_serializable_graph_json(dag_to_serializable(dag), buffer);
  // The partly filled buffer is dropped here, and only the writer's message goes on.
  if (!written) return CoreError(ErrorKind::Graph, "JSON serialization failed: " + std::move(written).error());
  return buffer;
}

Result<Dag> dag_from_serializable(SerializableGraph graph) {
  Dag dag = dag_new();
  // All nodes go in before the first edge, since dag_add_edge looks up both names. Moving the
  // names out is fine because the edges hold their own strings.
  for (SerializableNode& node : graph.nodes) DROVEK_TRY(dag_add_node(dag, std::move(node.name)));
  for (SerializableEdge& edge : graph.edges) {
    DROVEK_TRY(dag_add_edge(dag, edge.from, edge.to, edge.weight, std::move(edge.label)));
  }
  return dag;
}

}  // namespace drovek::dag
