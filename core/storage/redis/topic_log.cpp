#include "core/storage/redis/topic_log.hpp"

#include <algorithm>

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/script.hpp"
#include "core/storage/redis/subscriptions.hpp"
#include "core/storage/redis/topic_codec.hpp"
#include "core/storage/redis/topic_keys.hpp"
#include "core/storage/redis/topic_lua.hpp"
#include "core/time.hpp"

namespace drovek {

namespace {

constexpr const char* kAcked = "acked";

// KEYS: the stream, the set of topics with a stream. ARGV: the topic, then
// the entry's fields and values.
const redis::Script& append_script() {
  static const redis::Script script(R"lua(
local id = redis.call('XADD', KEYS[1], '*', unpack(ARGV, 2))
redis.call('SADD', KEYS[2], ARGV[1])
return id
)lua");
  return script;
}

// KEYS: the stream, the delivery hash, the lease floor. ARGV: limit, now,
// lease end. Walks the stream from the floor (every message up to it is
// acknowledged) and leases each message that is not acknowledged and whose
// lease, if any, ended at or before now; a state that is not a number is
// no lease. Moves the floor past the acknowledged messages at the head.
const redis::Script& lease_script() {
  static const redis::Script script(std::string(redis::kDecimalLua) + R"lua(
local limit = tonumber(ARGV[1])
local now = dec(ARGV[2])
local floor = redis.call('GET', KEYS[3])
local start = floor and ('(' .. floor) or '-'
local chunk = math.min(math.max(limit, 16), 1000)
local leased = {}
local at_head = true
local new_floor = nil
while #leased < limit do
  local entries = redis.call('XRANGE', KEYS[1], start, '+', 'COUNT', chunk)
  if #entries == 0 then break end
  local ids = {}
  for i, entry in ipairs(entries) do ids[i] = entry[1] end
  local states = redis.call('HMGET', KEYS[2], unpack(ids))
  for i, entry in ipairs(entries) do
    if #leased >= limit then break end
    local state = states[i]
    if state == 'acked' then
      if at_head then new_floor = entry[1] end
    else
      at_head = false
      local until_ms = dec(state)
      if not until_ms or dec_le(until_ms, now) then
        redis.call('HSET', KEYS[2], entry[1], ARGV[3])
        leased[#leased + 1] = entry
      end
    end
  end
  if #entries < chunk then break end
  start = '(' .. entries[#entries][1]
end
if new_floor then redis.call('SET', KEYS[3], new_floor) end
return leased
)lua");
  return script;
}

// KEYS: the delivery hash. ARGV: the message id, the state to write.
const redis::Script& settle_script() {
  static const redis::Script script(R"lua(
local state = redis.call('HGET', KEYS[1], ARGV[1])
if not state or state == 'acked' then return 0 end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
return 1
)lua");
  return script;
}

// Whether the subscription exists and reads a log.
Result<std::optional<SubscriptionRecord>> log_subscription(redis::Connection& connection, const RedisBackend& backend,
                                                           const std::string& topic, const std::string& name) {
  DROVEK_TRY_ASSIGN(auto subscription, redis::read_subscription(connection, backend, topic, name));
  if (subscription && subscription->mode != TopicMode::Log) subscription.reset();
  return subscription;
}

Result<bool> settle(const RedisBackend& backend, const std::string& topic, const std::string& name,
                    const std::string& message_id, const std::string& state) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  return redis::run_script_flag(*connection, settle_script(), {redis::deliveries_key(backend, topic, name)},
                                {message_id, state});
}

}  // namespace

namespace redis {

TopicMessageRecord stream_entry_message(const std::string& topic, const Reply& entry) {
  TopicMessageRecord message;
  message.topic = topic;
  if (entry.elements.size() != 2) return message;
  message.id = entry.elements[0].text;
  const auto& fields = entry.elements[1].elements;
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    const std::string& field = fields[i].text;
    const Reply& value = fields[i + 1];
    if (value.kind != Reply::Kind::Text) continue;
    if (field == "payload") {
      message.payload.assign(value.text.begin(), value.text.end());
    } else if (field == "created_at") {
      message.created_at = parse_int64(value.text).value_or(0);
    } else if (field == "metadata") {
      message.metadata = value.text;
    } else if (field == "notes") {
      message.notes = value.text;
    } else if (field == "expires_at") {
      message.expires_at = parse_int64(value.text);
    }
  }
  return message;
}

Result<std::vector<TopicMessageRecord>> stream_entry_messages(const std::string& topic, const Reply& entries) {
  if (entries.kind != Reply::Kind::Array) return CoreError::redis("a stream range did not answer an array");
  std::vector<TopicMessageRecord> messages;
  messages.reserve(entries.elements.size());
  for (const Reply& entry : entries.elements) messages.push_back(stream_entry_message(topic, entry));
  return messages;
}

}  // namespace redis

Result<TopicMessageRecord> redis_append_topic_message(const RedisBackend& backend, const std::string& topic,
                                                      Bytes payload, std::optional<std::string> metadata,
                                                      std::optional<std::string> notes,
                                                      std::optional<std::int64_t> expires_at) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  TopicMessageRecord message{"", topic, std::move(payload), std::move(metadata), std::move(notes), now_ms(), expires_at};
  std::vector<std::string> args{topic, "payload", std::string(message.payload.begin(), message.payload.end()),
                                "created_at", std::to_string(message.created_at)};
  if (message.metadata) args.insert(args.end(), {"metadata", *message.metadata});
  if (message.notes) args.insert(args.end(), {"notes", *message.notes});
  if (message.expires_at) args.insert(args.end(), {"expires_at", std::to_string(*message.expires_at)});
  DROVEK_TRY_ASSIGN(const auto reply,
                    redis::run_script(*connection, append_script(),
                                      {redis::stream_key(backend, topic), redis::topic_streams_key(backend)}, args));
  DROVEK_TRY_ASSIGN(auto id, redis::optional_text(reply));
  if (!id) return CoreError::redis("a stream append answered no id");
  message.id = std::move(*id);
  return message;
}

Result<std::vector<TopicMessageRecord>> redis_read_topic_messages(const RedisBackend& backend, const std::string& topic,
                                                                  const std::string& name, std::int64_t limit) {
  using Messages = std::vector<TopicMessageRecord>;
  if (limit < 1) return Messages{};
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto subscription, log_subscription(*connection, backend, topic, name));
  if (!subscription) return Messages{};
  const std::string start = subscription->cursor ? "(" + redis::stream_id_text(*subscription->cursor) : "-";
  DROVEK_TRY_ASSIGN(const auto reply, connection->command({"XRANGE", redis::stream_key(backend, topic), start, "+",
                                                           "COUNT", std::to_string(limit)}));
  return redis::stream_entry_messages(topic, reply);
}

Result<std::vector<TopicMessageRecord>> redis_lease_topic_messages(const RedisBackend& backend,
                                                                   const std::string& topic, const std::string& name,
                                                                   std::int64_t limit, std::int64_t visibility_ms,
                                                                   std::int64_t now) {
  using Messages = std::vector<TopicMessageRecord>;
  if (limit < 1) return Messages{};
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto subscription, log_subscription(*connection, backend, topic, name));
  if (!subscription) return Messages{};
  DROVEK_TRY_ASSIGN(const auto reply,
                    redis::run_script(*connection, lease_script(),
                                      {redis::stream_key(backend, topic), redis::deliveries_key(backend, topic, name),
                                       redis::lease_floor_key(backend, topic, name)},
                                      {std::to_string(limit), std::to_string(now),
                                       std::to_string(sat_add(now, visibility_ms))}));
  return redis::stream_entry_messages(topic, reply);
}

Result<bool> redis_ack_message(const RedisBackend& backend, const std::string& topic, const std::string& name,
                               const std::string& message_id) {
  return settle(backend, topic, name, message_id, kAcked);
}

Result<bool> redis_nack_message(const RedisBackend& backend, const std::string& topic, const std::string& name,
                                const std::string& message_id) {
  return settle(backend, topic, name, message_id, "0");
}

}  // namespace drovek
