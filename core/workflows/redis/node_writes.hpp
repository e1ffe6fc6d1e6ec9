#pragma once
// Writes of nodes on Redis: a hash per node and a set of each run's node
// names. Inserts and updates are scripts that check the run's namespace
// and the node where they write, so nothing lands on a foreign run or a
// missing node, and an insert never merges into a stored node.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/workflows/records.hpp"
#include "core/workflows/redis/client.hpp"

namespace drovek::workflows::redis_wf {

// All or none: fails, writing nothing, when a node's run is not the
// store's or a node's (run, name) is taken, within the list too.
Status insert_nodes(const Scope& scope, const std::vector<WorkflowNode>& nodes);

// What a node must be in for a change to apply.
enum class NodeGuard {
  Exists,
  // Not completed, failed, skipped or cache_hit.
  Unsettled,
  // Pending or ready.
  Claimable,
  // Unsettled, and without a job.
  Jobless,
  // Waiting for approval.
  Waiting,
};

struct NodeChange {
  NodeGuard guard = NodeGuard::Exists;
  // When set, the node's job_id must be this one.
  std::optional<std::string> job_id;
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> clear;
};

enum class NodeChangeOutcome { Missing, Refused, Changed };

// Changes of several nodes of one run in one script, each checked as
// change_node checks it, so that a large fan-out's nodes cost one round
// trip rather than one each. The outcomes in the order of `changes`. With
// `all_or_none` every node is checked before any is written, and none is
// unless every node takes its change; otherwise each is checked and
// written in turn.
Result<std::vector<NodeChangeOutcome>> change_nodes(const Scope& scope, const std::string& run_id,
                                                    const std::vector<std::pair<std::string, NodeChange>>& changes,
                                                    bool all_or_none);

// One script: the namespace, the guard, then the writes.
Result<NodeChangeOutcome> change_node(const Scope& scope, const std::string& run_id, const std::string& node_name,
                                      const NodeChange& change);
// A change that only needs the node: a missing one (or a foreign run)
// fails with "node '{}' not found in workflow run {}".
Status update_node(const Scope& scope, const std::string& run_id, const std::string& node_name,
                   std::vector<std::pair<std::string, std::string>> set, std::vector<std::string> clear = {});

}  // namespace drovek::workflows::redis_wf
