#pragma once
// The retention of topic messages on Redis: the one place where messages
// leave their stream. Per topic with a log subscription it trims the stream
// up to the slowest cursor of its log subscriptions, then deletes the
// messages whose expiry has passed and those every leasing log subscription
// has acknowledged, with the delivery state every subscription keeps of
// them, as one step. A topic without a log subscription keeps its messages.
#include <cstdint>

#include "core/result.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek {

// The trims take what the cursors passed, however much; the expiry and the
// acknowledgements read at most `max_rows` messages in all, and delete at
// most as many. How many went.
Result<std::uint64_t> redis_purge_topic_messages(const RedisBackend& backend, std::int64_t now,
                                                 std::int64_t max_rows);

}  // namespace drovek
