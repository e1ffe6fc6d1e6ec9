#pragma once
// Reads of nodes on Redis; a run that is not the store's has no nodes.
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/workflows/records.hpp"
#include "core/workflows/redis/client.hpp"

namespace drovek::workflows::redis_wf {

Result<std::optional<WorkflowNode>> get_node(const Scope& scope, const std::string& run_id,
                                             const std::string& node_name);
// In the order the server gives the run's node names; a name without a
// hash is passed over.
Result<std::vector<WorkflowNode>> list_nodes(const Scope& scope, const std::string& run_id);
// The run's nodes whose name starts with `prefix`, byte for byte.
Result<std::vector<WorkflowNode>> list_fan_out_children(const Scope& scope, const std::string& run_id,
                                                        const std::string& prefix);

}  // namespace drovek::workflows::redis_wf
