#pragma once
// The workflow store on Redis: hashes and index sets under the queue's key
// prefix, every insert and every conditional change one script.
#include <memory>
#include <optional>
#include <string>

#include "core/storage/redis/backend.hpp"
#include "core/workflows/store.hpp"

namespace drovek::workflows {

std::shared_ptr<const WorkflowStore> make_redis_workflow_store(const RedisBackend& backend,
                                                               std::optional<std::string> namespace_);

}  // namespace drovek::workflows
