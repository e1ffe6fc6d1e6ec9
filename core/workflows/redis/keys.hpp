#pragma once
// Where the workflow store keeps things in Redis, under the queue's key
// prefix: a hash per definition, run and node, and the sets that index
// them. Names go into keys escaped (redis_key); the node and definition
// keys of a store written before that are moved as the store opens
// (core/storage/redis/name_layout.hpp).
#include <string>
#include <string_view>

#include "core/storage/redis/backend.hpp"

namespace drovek::workflows::redis_wf {

// Hash of one definition.
std::string definition_key(const RedisBackend& backend, std::string_view definition_id);
// Sorted set of a name's definition ids, scored by version.
std::string definitions_by_name_key(const RedisBackend& backend, std::string_view name);
// Hash of one run.
std::string run_key(const RedisBackend& backend, std::string_view run_id);
// Sorted sets of run ids scored by created_at: every run, the runs of one
// definition, the runs in one state.
std::string all_runs_key(const RedisBackend& backend);
std::string runs_by_definition_key(const RedisBackend& backend, std::string_view definition_id);
std::string runs_by_state_key(const RedisBackend& backend, std::string_view state_text);
// What a state set's key starts with, for the script that moves a run
// between state sets it only learns on the server.
std::string runs_by_state_key_start(const RedisBackend& backend);
// Sorted set of the watched runs' ids, scored by created_at, and the key
// whose presence says that it took in the runs of a store written before
// runs were watched.
std::string watched_runs_key(const RedisBackend& backend);
std::string watched_runs_filled_key(const RedisBackend& backend);
// Set of the ids of the runs started by one parent run.
std::string children_key(const RedisBackend& backend, std::string_view parent_run_id);
// Hash of one node, and the set of a run's node names.
std::string node_key(const RedisBackend& backend, std::string_view run_id, std::string_view node_name);
std::string run_nodes_key(const RedisBackend& backend, std::string_view run_id);

}  // namespace drovek::workflows::redis_wf
