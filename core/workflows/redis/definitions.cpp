/*
 * Stores workflow definitions and finds them again by id or by name and version. Both ways of
 * storing go through one script, which checks and writes in a single atomic step, so two clients
 * storing the same version at once cannot both succeed. Lookups by name take two steps: the name's
 * sorted set yields an id, and that id leads to the hash. Public functions lease one connection
 * each and pass the results of the helpers through `reported`, which gives client failures the
 * store's error kind.
 */
#include "core/workflows/redis/definitions.hpp"

#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/script.hpp"
#include "core/workflows/redis/codec.hpp"
#include "core/workflows/redis/keys.hpp"

namespace drovek::workflows::redis_wf {

namespace {

// KEYS: the definition's hash, its name's set. ARGV: "get" to answer an
// existing definition of the version, "insert" to refuse it; the id; the
// version; the hash's fields and values. Answers {outcome, id}.
const redis::Script kStoreScript(R"lua(
local same = redis.call('ZRANGEBYSCORE', KEYS[2], ARGV[3], ARGV[3], 'LIMIT', 0, 1)
if same[1] then
  if ARGV[1] == 'get' then return {'found', same[1]} end
  return {'version_taken', same[1]}
end
if redis.call('EXISTS', KEYS[1]) == 1 then return {'id_taken', ARGV[2]} end
redis.call('HSET', KEYS[1], unpack(ARGV, 4))
redis.call('ZADD', KEYS[2], ARGV[3], ARGV[2])
return {'stored', ARGV[2]}
)lua");

// An empty hash means that no definition has this id and gives an empty optional; a hash that
// exists but does not decode is an error.
Result<std::optional<WorkflowDefinition>> read_definition(redis::Connection& connection, const Scope& scope,
                                                          const std::string& id) {
  DROVEK_TRY_ASSIGN(const auto reply, connection.command({"HGETALL", definition_key(scope.backend, id)}));
  DROVEK_TRY_ASSIGN(const Fields fields, read_hash(reply));
  if (fields.empty()) return std::optional<WorkflowDefinition>();
  DROVEK_TRY_ASSIGN(WorkflowDefinition definition, decode_definition(fields));
  return std::optional<WorkflowDefinition>(std::move(definition));
}

// The script's answer: `id` is that of the definition already there when the outcome is "found",
// and the given one when it is "stored".
struct Stored {
  std::string outcome;
  std::string id;
};

// Stores the definition unless its id or (name, version) is taken.
Result<Stored> store(redis::Connection& connection, const Scope& scope, const WorkflowDefinition& definition,
                     const char* mode) {
  // The order is fixed by the script: mode, id and version are ARGV[1] to ARGV[3], and
  // unpack(ARGV, 4) hands all that follows to HSET, so a new argument in front of the fields means
  // changing that 4.
  std::vector<std::string> args{mode, definition.id, std::to_string(definition.version)};
  for (auto& field : definition_fields(definition)) args.push_back(std::move(field));
  DROVEK_TRY_ASSIGN(const auto reply,
                    redis::run_script(connection, kStoreScript,
                                      {definition_key(scope.backend, definition.id),
                                       definitions_by_name_key(scope.backend, definition.name)},
                                      args));
  DROVEK_TRY_ASSIGN(const auto answer, redis::texts(reply));
  if (answer.size() != 2) return CoreError::redis("unexpected reply of the definition script");
  Stored stored{answer[0], answer[1]};
  // Both refusals become errors here, so a caller sees just "found" or "stored". The mode affects
  // the version check alone: an id already in use is refused under "get" too.
  if (stored.outcome == "version_taken") {
    return workflow_error_to_core(DefinitionExists{definition.name, definition.version});
  }
  if (stored.outcome == "id_taken") {
    return CoreError::invalid_input("workflow definition id already taken: " + definition.id);
  }
  return stored;
}

}  // namespace

// Under "insert" a taken version is an error, so success means that this call wrote the definition
// and the outcome needs no look.
Status insert_definition(const Scope& scope, const WorkflowDefinition& definition) {
  DROVEK_TRY_ASSIGN(auto connection, connect(scope));
  DROVEK_TRY(reported(store(*connection, scope, definition, "insert")));
  return {};
}

Result<WorkflowDefinition> get_or_insert_definition(const Scope& scope, const WorkflowDefinition& definition) {
  DROVEK_TRY_ASSIGN(auto connection, connect(scope));
  DROVEK_TRY_ASSIGN(const Stored stored, reported(store(*connection, scope, definition, "get")));
  // What was just written equals the argument, so no second read is needed. Otherwise the stored
  // definition is returned, whose id, graph and metadata may differ from those passed in.
  if (stored.outcome == "stored") return definition;
  DROVEK_TRY_ASSIGN(auto found, reported(read_definition(*connection, scope, stored.id)));
  // Definitions are never deleted: a member of a name's set keeps its hash.
  if (!found) return CoreError(ErrorKind::Serialization, "missing definition hash of " + stored.id);
  return std::move(*found);
}

Result<std::optional<WorkflowDefinition>> get_definition_by_name(const Scope& scope, const std::string& name,
                                                                 std::optional<std::int32_t> version) {
  DROVEK_TRY_ASSIGN(auto connection, connect(scope));
  const std::string key = definitions_by_name_key(scope.backend, name);
  // Equal lower and upper scores select exactly one version, whereas without a version the
  // reversed range 0 to 0 takes the highest score. With versions 1, 2 and 5 stored, asking for 2
  // gives that one and asking for none gives 5.
  const redis::Command lookup =
      version ? redis::Command{"ZRANGEBYSCORE", key, std::to_string(*version), std::to_string(*version), "LIMIT", "0",
                               "1"}
              : redis::Command{"ZREVRANGE", key, "0", "0"};
  DROVEK_TRY_ASSIGN(const auto reply, reported(connection->command(lookup)));
  DROVEK_TRY_ASSIGN(const auto ids, reported(redis::texts(reply)));
  // An unknown name and an unknown version look the same to the caller: an empty optional, not an
  // error.
  if (ids.empty()) return std::optional<WorkflowDefinition>();
  return reported(read_definition(*connection, scope, ids.front()));
}

Result<std::optional<WorkflowDefinition>> get_definition(const Scope& scope, const std::string& id) {
  DROVEK_TRY_ASSIGN(auto connection, connect(scope));
  return reported(read_definition(*connection, scope, id));
}

}  // namespace drovek::workflows::redis_wf
