#pragma once
// A Dag to and from its JSON form.
#include <string>

#include "core/dag/dag.hpp"
#include "core/dag/serializable_graph.hpp"
#include "core/result.hpp"

namespace drovek::dag {

// Nodes in the order they were added, edges likewise, with no payloads.
SerializableGraph dag_to_serializable(const Dag& dag);

// The pretty JSON text (UTF-8). Fails with Graph "JSON serialization failed:
// {}" when the writer refuses a name or label.
Result<std::string> dag_to_json(const Dag& dag);

// A new Dag holding the graph's nodes in list order, then its edges in list
// order, each checked as dag_add_edge checks it; so an edge may name nodes
// listed after it. The first DuplicateNode, NodeNotFound or CycleDetected
// ends the call.
Result<Dag> dag_from_serializable(SerializableGraph graph);

}  // namespace drovek::dag
