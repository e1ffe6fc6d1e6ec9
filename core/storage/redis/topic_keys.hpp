#pragma once
// Where topics live on Redis. Declared topics are fields of one hash; a
// subscription is its record plus a member in three sets (all of them, its
// topic's, its owner's); a log topic's messages are one stream, and each
// subscription that leases keeps the state of every message it leased in a
// hash of its own.
#include <string>
#include <string_view>

#include "core/storage/redis/backend.hpp"
#include "core/storage/redis/key_names.hpp"

namespace drovek::redis {

inline std::string topics_key(const RedisBackend& b) { return redis_key(b, {"topics"}); }
// The topics that have a stream.
inline std::string topic_streams_key(const RedisBackend& b) { return redis_key(b, {"topics", "streams"}); }
inline std::string stream_key(const RedisBackend& b, std::string_view topic) { return redis_key(b, {"topic", topic}); }

inline std::string sub_key(const RedisBackend& b, std::string_view topic, std::string_view name) {
  return redis_key(b, {"sub", topic, name});
}
inline std::string subs_all_key(const RedisBackend& b) { return redis_key(b, {"subs", "all"}); }
inline std::string subs_of_topic_key(const RedisBackend& b, std::string_view topic) {
  return redis_key(b, {"subs", "by_topic", topic});
}
inline std::string subs_of_owner_key(const RedisBackend& b, std::string_view owner) {
  return redis_key(b, {"subs", "by_owner", owner});
}
// The member naming a subscription in subs:all and subs:by_owner: both
// names escaped as in keys, so the first "|" parts them.
inline std::string sub_member(std::string_view topic, std::string_view name) {
  return encode_name(topic) + "|" + encode_name(name);
}

// A fan-out subscription's delivery jobs by state ("pending", "running",
// "dead"), kept by the job scripts.
inline std::string backlog_key(const RedisBackend& b, std::string_view state, std::string_view topic,
                               std::string_view name) {
  return redis_key(b, {"sub", state, topic, name});
}

// Field: a message id; value: "acked", or the end of its lease in ms.
inline std::string deliveries_key(const RedisBackend& b, std::string_view topic, std::string_view name) {
  return redis_key(b, {"pmdeliv", topic, name});
}
// The id up to which every message of the stream is acknowledged by the
// subscription: where its leases start looking.
inline std::string lease_floor_key(const RedisBackend& b, std::string_view topic, std::string_view name) {
  return redis_key(b, {"pmfloor", topic, name});
}

}  // namespace drovek::redis
