#pragma once
// Declared log topics on Redis: a field of the hash `topics` each.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/records.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek {

// Declares `name` as a log topic, or declares it again: the retention is
// replaced (absent clears it), the first declaration time kept. A stored
// value that does not read is replaced.
Status redis_declare_topic(const RedisBackend& backend, const std::string& name,
                           std::optional<std::int64_t> retention_ms);
Result<std::optional<TopicRecord>> redis_topic_mode(const RedisBackend& backend, const std::string& name);
Result<std::vector<TopicRecord>> redis_list_declared_topics(const RedisBackend& backend);

}  // namespace drovek
