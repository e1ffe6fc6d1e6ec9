#pragma once
// The records of a graph's JSON form: what a workflow's graph travels and
// rests as. Node payloads are accepted when reading but never kept, as a Dag
// has none, so a node is its name alone.
#include <optional>
#include <string>
#include <vector>

namespace drovek::dag {

struct SerializableNode {
  std::string name;

  bool operator==(const SerializableNode&) const = default;
};

struct SerializableEdge {
  std::string from;
  std::string to;
  double weight = 1.0;
  std::optional<std::string> label;
};

struct SerializableGraph {
  std::vector<SerializableNode> nodes;
  std::vector<SerializableEdge> edges;
};

}  // namespace drovek::dag
