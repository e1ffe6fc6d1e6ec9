#pragma once
// Edge insertion, and the search that keeps a Dag acyclic.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dag/dag.hpp"

namespace drovek::dag {

// Adds the edge `from` -> `to` (weight 1.0 when none is given; any double is
// kept as given). An existing edge between the two is not looked for: a
// second call adds a parallel edge. Fails with NodeNotFound (the source is
// looked up first) or with CycleDetected "Edge {from} -> {to} would create a
// cycle: {path}", the path running from `to` back to `from`. A failure leaves
// the Dag as it was.
Status dag_add_edge(Dag& dag, std::string_view from, std::string_view to, std::optional<double> weight = std::nullopt,
                    std::optional<std::string> label = std::nullopt);

// The shortest path of existing edges from `to_index` to `from_index`, both
// ends included, which the edge `from_index` -> `to_index` would close into a
// cycle; [from_index] for a self-loop. Among equally short paths the first
// found wins, neighbours walked newest edge first.
std::optional<std::vector<std::uint32_t>> dag_find_path(const Dag& dag, std::uint32_t from_index,
                                                        std::uint32_t to_index);

std::vector<std::string> dag_path_names(const Dag& dag, const std::vector<std::uint32_t>& path);

}  // namespace drovek::dag
