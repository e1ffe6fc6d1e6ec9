#pragma once
// The retention of topic messages on Redis. Messages live in the streams
// of declared log topics (the topics hash); this build declares none on
// Redis, so a store without a declared topic has nothing to purge, and one
// that holds some (written by a build that keeps topics) is refused by
// name rather than answered wrongly.
#include <cstdint>

#include "core/result.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek {

Result<std::uint64_t> redis_purge_topic_messages(const RedisBackend& backend, std::int64_t now, std::int64_t batch);

}  // namespace drovek
