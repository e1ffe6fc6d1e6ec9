/*
 * Reads the nodes of a run, one by name or all together, and hides runs that belong to another
 * namespace. Ownership is decided on the run's hash, since a node's own fields carry no namespace.
 * A single node is fetched in the same pipeline as that check; a listing first gets the node names
 * with it and then reads all hashes in a second pipeline, which saves a round trip per node.
 */
#include "core/workflows/redis/node_reads.hpp"

#include "core/storage/redis/replies.hpp"
#include "core/workflows/redis/codec.hpp"
#include "core/workflows/redis/keys.hpp"

namespace drovek::workflows::redis_wf {

namespace {

// The commands of a run-level read behind the namespace read that decides
// whether the run is the store's, sent in one pipeline: the replies of
// `commands`, or none for a foreign run.
Result<std::optional<std::vector<redis::Reply>>> read_if_ours(redis::Connection& connection, const Scope& scope,
                                                              const std::string& run_id,
                                                              std::vector<redis::Command> commands) {
  using Replies = std::optional<std::vector<redis::Reply>>;
  // A store without a namespace sees every run, so the check is left out and the replies already
  // line up with the commands.
  if (!scope.namespace_) {
    DROVEK_TRY_ASSIGN(auto replies, connection.pipeline(commands));
    return Replies(std::move(replies));
  }
  // The check goes first, so its reply is at the front. The other commands are sent along with it,
  // and their replies are dropped if the run turns out to be foreign.
  commands.insert(commands.begin(), {"HGET", run_key(scope.backend, run_id), "namespace"});
  DROVEK_TRY_ASSIGN(auto replies, connection.pipeline(commands));
  DROVEK_TRY_ASSIGN(const auto stored, redis::optional_text(replies.front()));
  // A run that is missing or has no namespace field gives an empty optional, which differs from
  // the store's namespace, so it counts as foreign too.
  if (stored != scope.namespace_) return Replies();
  // Removes the namespace reply, so that callers find the reply to their own first command at the
  // front.
  replies.erase(replies.begin());
  return Replies(std::move(replies));
}

// No fields means no such node, which is not an error.
Result<std::optional<WorkflowNode>> node_of(const redis::Reply& reply) {
  DROVEK_TRY_ASSIGN(const Fields fields, read_hash(reply));
  if (fields.empty()) return std::optional<WorkflowNode>();
  DROVEK_TRY_ASSIGN(WorkflowNode node, decode_node(fields));
  return std::optional<WorkflowNode>(std::move(node));
}

Result<std::vector<WorkflowNode>> read_nodes(const Scope& scope, const std::string& run_id) {
  DROVEK_TRY_ASSIGN(auto connection, connect(scope));
  DROVEK_TRY_ASSIGN(const auto names_reply,
                    read_if_ours(*connection, scope, run_id, {{"SMEMBERS", run_nodes_key(scope.backend, run_id)}}));
  std::vector<WorkflowNode> nodes;
  // A foreign run gives an empty list, just like a run without nodes, so callers cannot tell the
  // two apart.
  if (!names_reply) return nodes;
  DROVEK_TRY_ASSIGN(const auto names, redis::texts(names_reply->front()));
  if (names.empty()) return nodes;
  std::vector<redis::Command> reads;
  reads.reserve(names.size());
  for (const auto& name : names) reads.push_back({"HGETALL", node_key(scope.backend, run_id, name)});
  DROVEK_TRY_ASSIGN(const auto replies, connection->pipeline(reads));
  for (const auto& reply : replies) {
    DROVEK_TRY_ASSIGN(auto node, node_of(reply));
    // The names and the hashes are read in separate steps, so a name may have no hash by then; it
    // is skipped instead of failing the whole list. One hash that does not decode does fail it.
    if (node) nodes.push_back(std::move(*node));
  }
  return nodes;
}

}  // namespace

Result<std::optional<WorkflowNode>> get_node(const Scope& scope, const std::string& run_id,
                                             const std::string& node_name) {
  DROVEK_TRY_ASSIGN(auto connection, connect(scope));
  DROVEK_TRY_ASSIGN(const auto replies,
                    reported(read_if_ours(*connection, scope, run_id,
                                          {{"HGETALL", node_key(scope.backend, run_id, node_name)}})));
  if (!replies) return std::optional<WorkflowNode>();
  return reported(node_of(replies->front()));
}

// The order follows SMEMBERS, which promises none, so callers that need one must sort.
Result<std::vector<WorkflowNode>> list_nodes(const Scope& scope, const std::string& run_id) {
  return reported(read_nodes(scope, run_id));
}

// Reads all nodes of the run and filters them here, so the cost grows with the run and not with
// the matches. The prefix is compared literally: "b[" keeps "b[0]" but drops "bc". Errors were
// already converted by list_nodes.
Result<std::vector<WorkflowNode>> list_fan_out_children(const Scope& scope, const std::string& run_id,
                                                        const std::string& prefix) {
  DROVEK_TRY_ASSIGN(auto nodes, list_nodes(scope, run_id));
  std::erase_if(nodes, [&](const WorkflowNode& node) { return !node.node_name.starts_with(prefix); });
  return nodes;
}

}  // namespace drovek::workflows::redis_wf
