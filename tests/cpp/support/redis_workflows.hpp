#pragma once
// The Redis workflow store on the test server, records to store in it, and
// raw reads of the keys it writes.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/storage/redis/backend.hpp"
#include "core/workflows/store.hpp"

namespace drovek::testing {

std::shared_ptr<const workflows::WorkflowStore> redis_workflow_store(
    const RedisBackend& backend, std::optional<std::string> namespace_ = std::nullopt);

workflows::WorkflowDefinition sample_definition(std::string id, std::string name, std::int32_t version);

workflows::WorkflowRun sample_run(std::string id, std::int64_t created_at = 2'000,
                                  workflows::WorkflowRunState state = workflows::WorkflowRunState::Pending);

workflows::WorkflowNode sample_node(std::string run_id, std::string name,
                                    workflows::WorkflowNodeStatus status = workflows::WorkflowNodeStatus::Pending);

// HGETALL of a key as a map.
std::map<std::string, std::string> raw_hash(const RedisBackend& backend, const std::string& key);

// A member's score, or none.
std::optional<std::string> raw_score(const RedisBackend& backend, const std::string& key, const std::string& member);

}  // namespace drovek::testing
