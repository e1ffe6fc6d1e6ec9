#pragma once
// Log topics on Redis: one stream per topic (topic:{topic}), read along a
// subscription's cursor, or leased message by message with a visibility
// time-out and acknowledged per message in the subscription's delivery hash
// (pmdeliv:{topic}:{name}). Leasing and acknowledging are each one script
// over the stream and the hash, so two leasers never get one message and a
// lease never undoes an acknowledgement.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/records.hpp"
#include "core/storage/redis/backend.hpp"
#include "core/storage/redis/connection.hpp"
#include "core/storage/topic_records.hpp"

namespace drovek {

// Appends a message; the stream's id for it is the message id.
Result<TopicMessageRecord> redis_append_topic_message(const RedisBackend& backend, const std::string& topic,
                                                      Bytes payload, std::optional<std::string> metadata,
                                                      std::optional<std::string> notes,
                                                      std::optional<std::int64_t> expires_at);
// Appends the publish to the topic's log when it keeps one, in the step
// that reads whom the publish reaches (an expiry from the topic's retention
// takes a second step); whom else it reaches.
Result<PublishTargets> redis_publish(const RedisBackend& backend, const PublishRequest& request);
// Up to `limit` messages after the subscription's cursor (from the first
// without one); nothing for a fan-out or missing subscription.
Result<std::vector<TopicMessageRecord>> redis_read_topic_messages(const RedisBackend& backend, const std::string& topic,
                                                                  const std::string& name, std::int64_t limit);
// Up to `limit` messages that are neither acknowledged nor leased past
// `now`, each leased until `now` + `visibility_ms`, oldest first.
Result<std::vector<TopicMessageRecord>> redis_lease_topic_messages(const RedisBackend& backend,
                                                                   const std::string& topic, const std::string& name,
                                                                   std::int64_t limit, std::int64_t visibility_ms,
                                                                   std::int64_t now);
// Marks a leased message acknowledged for good; false when the subscription
// never leased it or already acknowledged it.
Result<bool> redis_ack_message(const RedisBackend& backend, const std::string& topic, const std::string& name,
                               const std::string& message_id);
// Ends a lease at once so that the next lease hands the message out again;
// false as for an acknowledgement.
Result<bool> redis_nack_message(const RedisBackend& backend, const std::string& topic, const std::string& name,
                                const std::string& message_id);

namespace redis {
// One entry of a stream range reply: [id, [field, value, ...]]. Missing or
// unreadable fields read as an empty payload, absent texts, created_at 0.
TopicMessageRecord stream_entry_message(const std::string& topic, const Reply& entry);
Result<std::vector<TopicMessageRecord>> stream_entry_messages(const std::string& topic, const Reply& entries);
}  // namespace redis

}  // namespace drovek
