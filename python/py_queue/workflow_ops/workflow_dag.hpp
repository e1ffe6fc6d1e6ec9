#pragma once
// A submitted workflow graph read back from its JSON bytes: the steps in the
// order they may run, each with its predecessors, and the test whether two
// stored graphs are the same graph.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace drovek::python {

struct WorkflowStep {
  std::string name;
  // In the order of the graph's edges.
  std::vector<std::string> predecessors;
};

// The steps in topological order (ties broken by name). Failures are
// Serialization errors: "workflow DAG is not valid UTF-8: {}", "failed to
// deserialize workflow DAG: {}", "failed to build DAG: {}" or "topological
// sort failed: {}".
Result<std::vector<WorkflowStep>> load_workflow_dag(std::span<const std::uint8_t> bytes);

// Whether both texts read as graphs with the same nodes and the same edges
// (weights and labels included), whatever their order and layout; a text
// that does not read is the same as nothing.
bool same_workflow_graph(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right);

}  // namespace drovek::python
