#include "core/workflows/redis/node_writes.hpp"

#include <fmt/format.h>

#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/script.hpp"
#include "core/workflows/redis/codec.hpp"
#include "core/workflows/redis/keys.hpp"

namespace drovek::workflows::redis_wf {

namespace {

// KEYS: per node its hash, its run's node set and its run's hash. ARGV:
// the namespace pair, then per node its name, the count of its field
// arguments and those arguments. Checks every node before writing any:
// {1, 0} stored, {-1, i} node i's run is not the store's, {0, i} node i's
// name is taken.
const redis::Script kInsertScript(std::string(kForeignLua) + R"lua(
local nodes = {}
local seen = {}
local at = 3
for i = 1, #KEYS / 3 do
  local count = tonumber(ARGV[at + 1])
  nodes[i] = {ARGV[at], at + 2, at + 1 + count}
  at = at + 2 + count
  local node_key = KEYS[3 * i - 2]
  if foreign(KEYS[3 * i]) then return {-1, i} end
  if seen[node_key] or redis.call('EXISTS', node_key) == 1 then return {0, i} end
  seen[node_key] = true
end
for i, node in ipairs(nodes) do
  redis.call('HSET', KEYS[3 * i - 2], unpack(ARGV, node[2], node[3]))
  redis.call('SADD', KEYS[3 * i - 1], node[1])
end
return {1, 0}
)lua");

// The statuses a finish no longer changes, as a Lua set.
std::string settled_lua() {
  std::string table = "local SETTLED = {";
  for (int s = 0; s <= static_cast<int>(WorkflowNodeStatus::CompensationFailed); ++s) {
    const auto status = static_cast<WorkflowNodeStatus>(s);
    if (is_settled(status)) table += fmt::format("['{}'] = true, ", node_status_text(status));
  }
  return table + "}\n";
}

// KEYS: the run's hash, then each node's hash. ARGV: the namespace pair;
// "1" when the changes go in all or none, else "0"; then per node the guard
// ("exists", "unsettled", "claimable", "jobless", "waiting"), "1" and the
// job id the node must hold or "0" and "", the count of field arguments and
// those arguments, the count of fields to delete and those fields. The
// guards compare the stored text as the SQL stores do. Per node: 1 changed,
// 0 no such node (or a foreign run), 2 refused by the guard. All or none
// checks every node before it writes any, and writes none unless all
// answer 1.
const redis::Script kChangeScript(
      std::string(kForeignLua) + settled_lua() + R"lua(
local foreign_run = foreign(KEYS[1])
local changes = {}
local at = 4
for i = 2, #KEYS do
  local set_last = at + 3 + tonumber(ARGV[at + 3])
  local clear_last = set_last + 1 + tonumber(ARGV[set_last + 1])
  changes[#changes + 1] = {KEYS[i], ARGV[at], ARGV[at + 1], ARGV[at + 2], at + 4, set_last, set_last + 2, clear_last}
  at = clear_last + 1
end
local function outcome(key, guard, must_hold, job_id)
  if foreign_run or redis.call('EXISTS', key) == 0 then return 0 end
  local status = redis.call('HGET', key, 'status')
  if guard == 'unsettled' and SETTLED[status] then return 2 end
  if guard == 'claimable' and status ~= 'pending' and status ~= 'ready' then return 2 end
  if guard == 'jobless' and (SETTLED[status] or redis.call('HEXISTS', key, 'job_id') == 1) then return 2 end
  if guard == 'waiting' and status ~= 'waiting_approval' then return 2 end
  if must_hold == '1' and redis.call('HGET', key, 'job_id') ~= job_id then return 2 end
  return 1
end
local function write(c)
  if c[6] >= c[5] then redis.call('HSET', c[1], unpack(ARGV, c[5], c[6])) end
  if c[8] >= c[7] then redis.call('HDEL', c[1], unpack(ARGV, c[7], c[8])) end
end
local outcomes = {}
if ARGV[3] == '1' then
  local all_changed = true
  for i, c in ipairs(changes) do
    outcomes[i] = outcome(c[1], c[2], c[3], c[4])
    all_changed = all_changed and outcomes[i] == 1
  end
  if not all_changed then return outcomes end
  for _, c in ipairs(changes) do write(c) end
else
  -- In turn, so that a node named twice meets its first change.
  for i, c in ipairs(changes) do
    outcomes[i] = outcome(c[1], c[2], c[3], c[4])
    if outcomes[i] == 1 then write(c) end
  end
end
return outcomes
)lua");

const char* guard_text(NodeGuard guard) {
  switch (guard) {
    case NodeGuard::Exists: return "exists";
    case NodeGuard::Unsettled: return "unsettled";
    case NodeGuard::Claimable: return "claimable";
    case NodeGuard::Jobless: return "jobless";
    case NodeGuard::Waiting: return "waiting";
  }
  return "exists";
}

}  // namespace

Status insert_nodes(const Scope& scope, const std::vector<WorkflowNode>& nodes) {
  if (nodes.empty()) return {};
  DROVEK_TRY_ASSIGN(auto connection, connect(scope));
  const auto& backend = scope.backend;
  std::vector<std::string> keys;
  auto args = namespace_args(scope);
  for (const auto& node : nodes) {
    keys.push_back(node_key(backend, node.run_id, node.node_name));
    keys.push_back(run_nodes_key(backend, node.run_id));
    keys.push_back(run_key(backend, node.run_id));
    auto fields = node_fields(node);
    args.push_back(node.node_name);
    args.push_back(std::to_string(fields.size()));
    for (auto& field : fields) args.push_back(std::move(field));
  }
  DROVEK_TRY_ASSIGN(const auto reply, reported(redis::run_script(*connection, kInsertScript, keys, args)));
  if (reply.kind != redis::Reply::Kind::Array || reply.elements.size() != 2) {
    return CoreError::invalid_input("unexpected reply of the node insert script");
  }
  const auto outcome = reply.elements[0].integer;
  const auto index = reply.elements[1].integer;
  if (outcome == 1) return {};
  if (index < 1 || index > static_cast<std::int64_t>(nodes.size())) {
    return CoreError::invalid_input("unexpected reply of the node insert script");
  }
  const WorkflowNode& refused = nodes[static_cast<std::size_t>(index - 1)];
  if (outcome == -1) return workflow_error_to_core(RunNotFound{refused.run_id});
  return CoreError::invalid_input(
      fmt::format("node '{}' already exists in workflow run {}", refused.node_name, refused.run_id));
}

Result<std::vector<NodeChangeOutcome>> change_nodes(const Scope& scope, const std::string& run_id,
                                                    const std::vector<std::pair<std::string, NodeChange>>& changes,
                                                    bool all_or_none) {
  if (changes.empty()) return std::vector<NodeChangeOutcome>();
  DROVEK_TRY_ASSIGN(auto connection, connect(scope));
  std::vector<std::string> keys{run_key(scope.backend, run_id)};
  auto args = namespace_args(scope);
  args.emplace_back(all_or_none ? "1" : "0");
  for (const auto& [node_name, change] : changes) {
    keys.push_back(node_key(scope.backend, run_id, node_name));
    args.emplace_back(guard_text(change.guard));
    args.emplace_back(change.job_id ? "1" : "0");
    args.push_back(change.job_id.value_or(""));
    args.push_back(std::to_string(change.set.size() * 2));
    for (const auto& [field, value] : change.set) {
      args.push_back(field);
      args.push_back(value);
    }
    args.push_back(std::to_string(change.clear.size()));
    args.insert(args.end(), change.clear.begin(), change.clear.end());
  }
  DROVEK_TRY_ASSIGN(const auto reply, reported(redis::run_script(*connection, kChangeScript, keys, args)));
  if (reply.kind != redis::Reply::Kind::Array || reply.elements.size() != changes.size()) {
    return CoreError::invalid_input("unexpected reply of the node change script");
  }
  std::vector<NodeChangeOutcome> outcomes;
  outcomes.reserve(changes.size());
  for (const auto& element : reply.elements) {
    DROVEK_TRY_ASSIGN(const auto outcome, reported(redis::integer(element)));
    outcomes.push_back(outcome == 1   ? NodeChangeOutcome::Changed
                       : outcome == 0 ? NodeChangeOutcome::Missing
                                      : NodeChangeOutcome::Refused);
  }
  return outcomes;
}

Result<NodeChangeOutcome> change_node(const Scope& scope, const std::string& run_id, const std::string& node_name,
                                      const NodeChange& change) {
  DROVEK_TRY_ASSIGN(const auto outcomes, change_nodes(scope, run_id, {{node_name, change}}, false));
  return outcomes.front();
}

Status update_node(const Scope& scope, const std::string& run_id, const std::string& node_name,
                   std::vector<std::pair<std::string, std::string>> set, std::vector<std::string> clear) {
  DROVEK_TRY_ASSIGN(const auto outcome,
                    change_node(scope, run_id, node_name, {NodeGuard::Exists, std::nullopt, std::move(set), std::move(clear)}));
  if (outcome == NodeChangeOutcome::Missing) return workflow_error_to_core(NodeNotFound{run_id, node_name});
  return {};
}

}  // namespace drovek::workflows::redis_wf
