/*
 * Gives a workflow test its store and records, and a second way to see the result: raw_hash and
 * raw_score go past the store and ask the server for the keys through redis_raw. The samples fill
 * in fixed ids, so records made apart still refer to each other.
 */
#include "support/redis_workflows.hpp"

#include <utility>

#include "core/workflows/redis/redis_store.hpp"
#include "support/redis_backend.hpp"

namespace drovek::testing {

std::shared_ptr<const workflows::WorkflowStore> redis_workflow_store(const RedisBackend& backend,
                                                                     std::optional<std::string> namespace_) {
  return workflows::make_redis_workflow_store(backend, std::move(namespace_));
}

workflows::WorkflowDefinition sample_definition(std::string id, std::string name, std::int32_t version) {
  workflows::WorkflowDefinition definition;
  definition.id = std::move(id);
  definition.name = std::move(name);
  definition.version = version;
  // Not plain text on purpose: after "{}" come a zero byte and 0xff, so a store that cuts at a
  // terminator or expects UTF-8 would not return the same bytes.
  definition.dag_data = {'{', '}', 0, 0xff};
  definition.step_metadata["a"].task_name = "tasks.a";
  definition.created_at = 1'000;
  return definition;
}

workflows::WorkflowRun sample_run(std::string id, std::int64_t created_at, workflows::WorkflowRunState state) {
  workflows::WorkflowRun run;
  run.id = std::move(id);
  // A run belongs to a definition only if that one was made with the id "d1".
  run.definition_id = "d1";
  run.state = state;
  run.created_at = created_at;
  return run;
}

workflows::WorkflowNode sample_node(std::string run_id, std::string name, workflows::WorkflowNodeStatus status) {
  workflows::WorkflowNode node;
  // Built before `name` is moved from below; name "a" gives "id-a", in whatever run.
  node.id = "id-" + name;
  node.run_id = std::move(run_id);
  node.node_name = std::move(name);
  node.status = status;
  return node;
}

std::map<std::string, std::string> raw_hash(const RedisBackend& backend, const std::string& key) {
  const auto reply = redis_raw(backend, {"HGETALL", key});
  std::map<std::string, std::string> fields;
  // The reply is flat, field then value, so it is read in pairs; a missing key gives an empty map.
  for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
    fields[reply.elements[i].text] = reply.elements[i + 1].text;
  }
  return fields;
}

std::optional<std::string> raw_score(const RedisBackend& backend, const std::string& key, const std::string& member) {
  const auto reply = redis_raw(backend, {"ZSCORE", key, member});
  if (reply.is_nil()) return std::nullopt;
  return reply.text;
}

}  // namespace drovek::testing
