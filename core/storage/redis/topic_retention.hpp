#pragma once
// The retention of topic messages on Redis: the one place where messages
// leave their stream. Per topic it deletes the messages every log
// subscription has read past with its cursor, those whose expiry has
// passed, and those every leasing log subscription has acknowledged, with
// the delivery state every subscription keeps of them, as one step.
#include <cstdint>

#include "core/result.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek {

// Deletes at most `max_rows` messages in all; how many.
Result<std::uint64_t> redis_purge_topic_messages(const RedisBackend& backend, std::int64_t now,
                                                 std::int64_t max_rows);

}  // namespace drovek
