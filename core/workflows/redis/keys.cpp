/*
 * Builds each Redis key of the workflow store from fixed words and the ids or names given, with
 * redis_key joining the parts under the backend's prefix. Readers and writers must both take their
 * keys from here, since changing a word would leave data already stored out of reach.
 */
#include "core/workflows/redis/keys.hpp"

namespace drovek::workflows::redis_wf {

std::string definition_key(const RedisBackend& backend, std::string_view definition_id) {
  return redis_key(backend, {"wf", "def", definition_id});
}

std::string definitions_by_name_key(const RedisBackend& backend, std::string_view name) {
  return redis_key(backend, {"wf", "def", "by_name", name});
}

std::string run_key(const RedisBackend& backend, std::string_view run_id) {
  return redis_key(backend, {"wf", "run", run_id});
}

std::string all_runs_key(const RedisBackend& backend) { return redis_key(backend, {"wf", "runs", "all"}); }

std::string runs_by_definition_key(const RedisBackend& backend, std::string_view definition_id) {
  return redis_key(backend, {"wf", "runs", "by_def", definition_id});
}

// Appends the state text to the same start that scripts are given, so a key put together on the
// server matches this one. The text is added as it stands and must be the stored form, such as
// "cache_hit" for nodes or "running" for runs.
std::string runs_by_state_key(const RedisBackend& backend, std::string_view state_text) {
  return runs_by_state_key_start(backend) + std::string(state_text);
}

std::string runs_by_state_key_start(const RedisBackend& backend) {
  return redis_key(backend, {"wf", "runs", "by_state", ""});
}

std::string watched_runs_key(const RedisBackend& backend) { return redis_key(backend, {"wf", "runs", "watched"}); }

std::string watched_runs_filled_key(const RedisBackend& backend) {
  return redis_key(backend, {"wf", "runs", "watched_filled"});
}

std::string children_key(const RedisBackend& backend, std::string_view parent_run_id) {
  return redis_key(backend, {"wf", "children", parent_run_id});
}

// The run id is part of the key because different runs may have nodes of the same name.
std::string node_key(const RedisBackend& backend, std::string_view run_id, std::string_view node_name) {
  return redis_key(backend, {"wf", "node", run_id, node_name});
}

std::string run_nodes_key(const RedisBackend& backend, std::string_view run_id) {
  return redis_key(backend, {"wf", "run_nodes", run_id});
}

}  // namespace drovek::workflows::redis_wf
