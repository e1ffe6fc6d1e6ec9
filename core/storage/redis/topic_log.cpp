#include "core/storage/redis/topic_log.hpp"

#include <algorithm>

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/key_names.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/script.hpp"
#include "core/storage/redis/subscriptions.hpp"
#include "core/storage/redis/topic_codec.hpp"
#include "core/storage/redis/topic_keys.hpp"
#include "core/storage/redis/topic_lua.hpp"
#include "core/storage/topic_delivery.hpp"
#include "core/time.hpp"

namespace drovek {

namespace {

constexpr const char* kAcked = "acked";

// KEYS: the stream, the set of topics with a stream. ARGV: the topic, then
// the entry's fields and values.
const redis::Script kAppendScript(R"lua(
local id = redis.call('XADD', KEYS[1], '*', unpack(ARGV, 2))
redis.call('SADD', KEYS[2], ARGV[1])
return id
)lua");

// KEYS: the stream, the set of topics with a stream, the topic's set of
// subscription names, the hash of declared topics. ARGV: the topic, the
// start of its subscriptions' record keys, "1" when the publish has an
// expiry of its own, then the entry's fields and values. Answers the new
// entry's id (false when none was appended), the topic's declaration, then
// each subscription's record (false where one is gone). Appends when an
// active log subscription reads the topic, or the topic is declared a log
// topic and the entry's expiry is known; one from the topic's retention is
// left to the caller, which adds it exactly.
const redis::Script kPublishScript(redis::names_lua() + R"lua(
local declaration = redis.call('HGET', KEYS[4], ARGV[1])
local out = {false, declaration}
local to_log = false
for _, name in ipairs(redis.call('SMEMBERS', KEYS[3])) do
  local text = redis.call('GET', ARGV[2] .. N(name))
  out[#out + 1] = text
  local ok, sub = pcall(cjson.decode, text or '')
  if ok and type(sub) == 'table' then
    local active, mode = sub.active, sub.mode
    if sub[1] ~= nil then active, mode = sub[5], sub[12] end
    if active == true and mode == 'log' then to_log = true end
  end
end
if not to_log and declaration then
  local ok, topic = pcall(cjson.decode, declaration)
  if ok and type(topic) == 'table' then
    local mode, retention = topic.mode, topic.retention_ms
    if topic[1] ~= nil then mode, retention = topic[1], topic[2] end
    to_log = mode == 'log' and (ARGV[3] == '1' or retention == nil or retention == cjson.null)
  end
end
if to_log then
  out[1] = redis.call('XADD', KEYS[1], '*', unpack(ARGV, 4))
  redis.call('SADD', KEYS[2], ARGV[1])
end
return out
)lua");

// KEYS: the stream, the delivery hash, the lease floor. ARGV: limit, now,
// lease end. Walks the stream from the floor (every message up to it is
// acknowledged) and leases each message that is not acknowledged and whose
// lease, if any, ended at or before now; a state that is not a number is
// no lease. Moves the floor past the acknowledged messages at the head.
const redis::Script kLeaseScript(std::string(redis::kDecimalLua) + R"lua(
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

// KEYS: the delivery hash. ARGV: the message id, the state to write.
const redis::Script kSettleScript(R"lua(
local state = redis.call('HGET', KEYS[1], ARGV[1])
if not state or state == 'acked' then return 0 end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
return 1
)lua");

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
  return redis::run_script_flag(*connection, kSettleScript, {redis::deliveries_key(backend, topic, name)},
                                {message_id, state});
}

// The stream entry's fields and values, in their order.
std::vector<std::string> entry_fields(const TopicMessageRecord& message) {
  std::vector<std::string> fields{"payload", std::string(message.payload.begin(), message.payload.end()),
                                  "created_at", std::to_string(message.created_at)};
  if (message.metadata) fields.insert(fields.end(), {"metadata", *message.metadata});
  if (message.notes) fields.insert(fields.end(), {"notes", *message.notes});
  if (message.expires_at) fields.insert(fields.end(), {"expires_at", std::to_string(*message.expires_at)});
  return fields;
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
  std::vector<std::string> args{topic};
  for (std::string& field : entry_fields(message)) args.push_back(std::move(field));
  DROVEK_TRY_ASSIGN(const auto reply,
                    redis::run_script(*connection, kAppendScript,
                                      {redis::stream_key(backend, topic), redis::topic_streams_key(backend)}, args));
  DROVEK_TRY_ASSIGN(auto id, redis::optional_text(reply));
  if (!id) return CoreError::redis("a stream append answered no id");
  message.id = std::move(*id);
  return message;
}

Result<PublishTargets> redis_publish(const RedisBackend& backend, const PublishRequest& request) {
  const std::string& topic = request.topic;
  const TopicMessageRecord message{"", topic, request.payload, request.metadata, request.notes, now_ms(),
                                   request.expires_at};
  std::vector<std::string> args{topic, redis::sub_key(backend, topic, ""), request.expires_at ? "1" : ""};
  for (std::string& field : entry_fields(message)) args.push_back(std::move(field));
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto reply,
                    redis::run_script(*connection, kPublishScript,
                                      {redis::stream_key(backend, topic), redis::topic_streams_key(backend),
                                       redis::subs_of_topic_key(backend, topic), redis::topics_key(backend)},
                                      args));
  DROVEK_TRY_ASSIGN(PublishTargets targets, redis::topic_targets_from(topic, reply.elements, 1));
  const bool appended = reply.elements[0].kind == redis::Reply::Kind::Text;
  if (const auto append = log_append_of(request, targets); append && !appended) {
    DROVEK_TRY(redis_append_topic_message(backend, topic, request.payload, request.metadata, request.notes,
                                          append->expires_at));
  }
  return targets;
}

Result<std::vector<TopicMessageRecord>> redis_read_topic_messages(const RedisBackend& backend, const std::string& topic,
                                                                  const std::string& name, std::int64_t limit) {
  using Messages = std::vector<TopicMessageRecord>;
  if (limit < 1) return Messages{};
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto subscription, log_subscription(*connection, backend, topic, name));
  if (!subscription) return Messages{};
  const std::string start =
      subscription->cursor ? redis::exclusive_bound(redis::stream_id_text(*subscription->cursor)) : "-";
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
                    redis::run_script(*connection, kLeaseScript,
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
