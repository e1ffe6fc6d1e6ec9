#pragma once
// The strict reader of a graph's JSON form.
#include <string_view>

#include "core/dag/serializable_graph.hpp"
#include "core/result.hpp"

namespace drovek::dag {

// One whole JSON document (only whitespace after it; containers at most 127
// levels deep). Each record is an object, whose members may come in any
// order, unknown ones skipped and a repeated one refused, or an array of all
// its values in member order. A weight must be a number; a null label or
// payload means none, and any payload is dropped. Fails with a Json error
// whose text ends with the line and column of the fault.
Result<SerializableGraph> read_serializable_graph(std::string_view text);

}  // namespace drovek::dag
