#pragma once
// The pretty writer of a graph's JSON form: two blanks per level, one member
// per line, "[]" for an empty list, no line break after the closing brace.
#include <string>

#include "core/dag/serializable_graph.hpp"
#include "core/expected.hpp"

namespace drovek::dag {

// Appends the graph to `buffer`. A name or label that is not valid UTF-8
// fails with a message naming it: written, it would have to be altered, and
// the text would no longer describe the graph.
Expected<void, std::string> write_serializable_graph_json(const SerializableGraph& graph, std::string& buffer);

}  // namespace drovek::dag
