/*
 * Reads workflow graphs from JSON bytes for two uses. Loading checks the encoding, parses the
 * text, notes each step's predecessors from the edges and lets the DAG code validate and order the
 * graph, with each stage naming itself in its error. Comparing reduces both texts to sorted lists
 * of nodes and edges and tests those for equality, without building a DAG.
 */
#include "python/py_queue/workflow_ops/workflow_dag.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>

#include "core/dag/graph_json_reader.hpp"
#include "core/dag/serialization.hpp"
#include "core/dag/toposort.hpp"
#include "core/json/utf8.hpp"

namespace drovek::python {

namespace {

// A view and not a copy: the bytes must outlive it.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

CoreError serialization(std::string message) { return CoreError(ErrorKind::Serialization, std::move(message)); }

// Steps over whole sequences, so the offset is that of the first byte of the bad one. In "a", a
// two-byte character and then the byte 0xFF, the positions run 0, 1, 3 and the answer is 3. Empty
// text is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const json::Utf8Step step = json::utf8_next(text, pos);
    if (!step.valid) return pos;
    pos += step.length;
  }
  return std::nullopt;
}

using EdgeKey = std::tuple<std::string, std::string, double, std::optional<std::string>>;

// Nodes and edges sorted: the order of a graph's lists means nothing.
std::optional<std::pair<std::vector<std::string>, std::vector<EdgeKey>>> graph_shape(
    std::span<const std::uint8_t> bytes) {
  auto graph = dag::read_serializable_graph(as_text(bytes));
  if (!graph.ok()) return std::nullopt;
  std::vector<std::string> nodes;
  for (dag::SerializableNode& node : graph->nodes) nodes.push_back(std::move(node.name));
  std::vector<EdgeKey> edges;
  for (dag::SerializableEdge& edge : graph->edges) {
    // Parallel edges stay as separate entries, so graphs that differ only in how often an edge
    // occurs are different.
    edges.emplace_back(std::move(edge.from), std::move(edge.to), edge.weight, std::move(edge.label));
  }
  std::sort(nodes.begin(), nodes.end());
  std::sort(edges.begin(), edges.end());
  return std::pair{std::move(nodes), std::move(edges)};
}

}  // namespace

Result<std::vector<WorkflowStep>> load_workflow_dag(std::span<const std::uint8_t> bytes) {
  const std::string_view text = as_text(bytes);
  if (const auto invalid = first_invalid_utf8(text)) {
    return serialization(
        fmt::format("workflow DAG is not valid UTF-8: invalid byte sequence at offset {}", *invalid));
  }
  auto graph = dag::read_serializable_graph(text);
  if (!graph.ok()) {
    return serialization(fmt::format("failed to deserialize workflow DAG: {}", graph.error().detail()));
  }
  std::map<std::string, std::vector<std::string>, std::less<>> predecessors;
  // Gives steps without incoming edges an empty list. This and the next loop must run before the
  // graph is moved into the DAG below.
  for (const dag::SerializableNode& node : graph->nodes) predecessors.try_emplace(node.name);
  // Repeats are kept: edges a to c, b to c and a to c give c the list [a, b, a].
  for (const dag::SerializableEdge& edge : graph->edges) predecessors[edge.to].push_back(edge.from);
  auto built = dag::dag_from_serializable(std::move(*graph));
  if (!built.ok()) return serialization(fmt::format("failed to build DAG: {}", built.error().to_string()));
  auto order = dag::dag_topological_order(*built);
  if (!order.ok()) return serialization(fmt::format("topological sort failed: {}", order.error().to_string()));
  std::vector<WorkflowStep> steps;
  steps.reserve(order->size());
  for (dag::TopoEntry& entry : *order) {
    auto found = predecessors.find(entry.name);
    std::vector<std::string> before = found == predecessors.end() ? std::vector<std::string>{} : found->second;
    steps.push_back({std::move(entry.name), std::move(before)});
  }
  return steps;
}

bool same_workflow_graph(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right) {
  const auto left_shape = graph_shape(left);
  // The left side is tested on its own because two unreadable texts would both yield nullopt and
  // compare equal.
  return left_shape && left_shape == graph_shape(right);
}

}  // namespace drovek::python
