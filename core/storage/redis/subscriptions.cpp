#include "core/storage/redis/subscriptions.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "core/random.hpp"
#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/key_names.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/script.hpp"
#include "core/storage/redis/topic_codec.hpp"
#include "core/storage/redis/topic_keys.hpp"
#include "core/storage/topic_delivery.hpp"
#include "core/time.hpp"

namespace drovek {

namespace {

// A record changed by a concurrent writer is read again, a bounded number
// of times, after a random pause that grows with each lost race: writers
// that keep colliding (a busy subscription's cursor acks against a
// registration) spread out instead of starving one of them.
constexpr int kWriteAttempts = 64;

void back_off(int attempt) {
  std::this_thread::sleep_for(std::chrono::microseconds(random_up_to(std::int64_t{1} << std::min(attempt, 10))));
}
constexpr std::int64_t kEphemeralGraceMs = 60'000;

// KEYS: the record, its topic's set, subs:all, the set of the owner it
// leaves ("" for none), the set of the owner it gets ("" for none). ARGV:
// the text read ("" for none), the new text, the name, the member.
const redis::Script kRegisterScript(R"lua(
if (redis.call('GET', KEYS[1]) or '') ~= ARGV[1] then return 0 end
redis.call('SET', KEYS[1], ARGV[2])
redis.call('SADD', KEYS[2], ARGV[3])
redis.call('SADD', KEYS[3], ARGV[4])
if KEYS[4] ~= '' then redis.call('SREM', KEYS[4], ARGV[4]) end
if KEYS[5] ~= '' then redis.call('SADD', KEYS[5], ARGV[4]) end
return 1
)lua");

// KEYS: the record. ARGV: the text read, the new text.
const redis::Script kRewriteScript(R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('SET', KEYS[1], ARGV[2])
return 1
)lua");

// Per subscription, four KEYS: the record, its topic's set, subs:all, its
// owner's set ("" for none); three ARGV: the text read, the name, the
// member. Removes each one still holding the text read; how many.
const redis::Script kRemoveScript(R"lua(
local removed = 0
for i = 0, #KEYS / 4 - 1 do
  local record = KEYS[4 * i + 1]
  if redis.call('GET', record) == ARGV[3 * i + 1] then
    redis.call('DEL', record)
    redis.call('SREM', KEYS[4 * i + 2], ARGV[3 * i + 2])
    redis.call('SREM', KEYS[4 * i + 3], ARGV[3 * i + 3])
    if KEYS[4 * i + 4] ~= '' then redis.call('SREM', KEYS[4 * i + 4], ARGV[3 * i + 3]) end
    removed = removed + 1
  end
end
return removed
)lua");

// KEYS: the topic's set of names, the hash of declared topics. ARGV: the
// topic, the start of its subscriptions' record keys. Answers the topic's
// declaration, then the record of each subscription (false where a record
// is gone).
const redis::Script kTopicTargetsScript(redis::names_lua() + R"lua(
local out = {redis.call('HGET', KEYS[2], ARGV[1])}
for _, name in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  out[#out + 1] = redis.call('GET', ARGV[2] .. N(name))
end
return out
)lua");

// The topic's active subscriptions, oldest first, then by name.
Result<std::vector<SubscriptionRecord>> active_subscriptions(const std::vector<redis::Reply>& replies,
                                                             std::size_t first) {
  std::vector<SubscriptionRecord> active;
  for (std::size_t i = first; i < replies.size(); ++i) {
    DROVEK_TRY_ASSIGN(const auto text, redis::optional_text(replies[i]));
    if (!text) continue;
    DROVEK_TRY_ASSIGN(SubscriptionRecord subscription, redis::decode_sub_entry(*text));
    if (subscription.active) active.push_back(std::move(subscription));
  }
  std::sort(active.begin(), active.end(), [](const SubscriptionRecord& a, const SubscriptionRecord& b) {
    return std::tie(a.created_at, a.subscription_name) < std::tie(b.created_at, b.subscription_name);
  });
  return active;
}

struct Stored {
  std::string text;
  SubscriptionRecord record;
};

Result<std::optional<Stored>> read_stored(redis::Connection& connection, const RedisBackend& backend,
                                          const std::string& topic, const std::string& name) {
  DROVEK_TRY_ASSIGN(const auto reply, connection.command({"GET", redis::sub_key(backend, topic, name)}));
  DROVEK_TRY_ASSIGN(auto text, redis::optional_text(reply));
  if (!text) return std::optional<Stored>();
  DROVEK_TRY_ASSIGN(SubscriptionRecord record, redis::decode_sub_entry(*text));
  return std::optional<Stored>(Stored{std::move(*text), std::move(record)});
}

std::string owner_set(const RedisBackend& backend, const std::optional<std::string>& owner) {
  return owner ? redis::subs_of_owner_key(backend, *owner) : std::string();
}

// Appends the removal of `stored` to a remove_script call.
void add_removal(const RedisBackend& backend, const Stored& stored, std::vector<std::string>& keys,
                 std::vector<std::string>& args) {
  const SubscriptionRecord& s = stored.record;
  keys.insert(keys.end(), {redis::sub_key(backend, s.topic, s.subscription_name), redis::subs_of_topic_key(backend, s.topic),
                           redis::subs_all_key(backend), owner_set(backend, s.owner_worker_id)});
  args.insert(args.end(), {stored.text, s.subscription_name, redis::sub_member(s.topic, s.subscription_name)});
}

// Reads the record, lets `change` edit it (false: leave it as it is), and
// writes it back unless another writer changed it meanwhile, then again.
// Answers whether it wrote; a missing record is never written.
Result<bool> change_record(const RedisBackend& backend, const std::string& topic, const std::string& name,
                           const std::function<bool(SubscriptionRecord&)>& change) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    DROVEK_TRY_ASSIGN(auto stored, read_stored(*connection, backend, topic, name));
    if (!stored) return false;
    if (!change(stored->record)) return false;
    DROVEK_TRY_ASSIGN(const bool wrote,
                      redis::run_script_flag(*connection, kRewriteScript, {redis::sub_key(backend, topic, name)},
                                             {stored->text, redis::encode_sub_entry(stored->record)}));
    if (wrote) return true;
    back_off(attempt);
  }
  return CoreError::redis("subscription " + topic + "/" + name + " kept changing while it was written");
}

// (topic, name) of each member of subs:all; a member without '|' names
// nothing.
std::vector<std::pair<std::string, std::string>> split_members(const std::vector<std::string>& members) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(members.size());
  for (const std::string& member : members) {
    const std::size_t bar = member.find('|');
    if (bar != std::string::npos) {
      pairs.emplace_back(redis::decode_name(member.substr(0, bar)), redis::decode_name(member.substr(bar + 1)));
    }
  }
  return pairs;
}

// The records of every member of subs:all with their texts, passing over
// members whose record is gone.
Result<std::vector<Stored>> read_all(redis::Connection& connection, const RedisBackend& backend) {
  DROVEK_TRY_ASSIGN(const auto reply, connection.command({"SMEMBERS", redis::subs_all_key(backend)}));
  DROVEK_TRY_ASSIGN(const auto members, redis::texts(reply));
  std::vector<std::string> keys;
  for (const auto& [topic, name] : split_members(members)) keys.push_back(redis::sub_key(backend, topic, name));
  DROVEK_TRY_ASSIGN(auto texts, redis::get_texts(connection, keys));
  std::vector<Stored> stored;
  for (auto& text : texts) {
    if (!text) continue;
    DROVEK_TRY_ASSIGN(SubscriptionRecord record, redis::decode_sub_entry(*text));
    stored.push_back(Stored{std::move(*text), std::move(record)});
  }
  return stored;
}

}  // namespace

namespace redis {

Result<PublishTargets> topic_targets_from(const std::string& topic, const std::vector<Reply>& replies,
                                          std::size_t first) {
  if (replies.size() <= first) return CoreError::redis("a topic's subscriptions came back without its declaration");
  PublishTargets targets;
  DROVEK_TRY_ASSIGN(targets.subscriptions, active_subscriptions(replies, first + 1));
  DROVEK_TRY_ASSIGN(const auto declaration, optional_text(replies[first]));
  if (!has_log_subscription(targets.subscriptions) && declaration) {
    DROVEK_TRY_ASSIGN(targets.declared, decode_topic_entry(topic, *declaration));
  }
  return targets;
}

Result<std::optional<SubscriptionRecord>> read_subscription(Connection& connection, const RedisBackend& backend,
                                                            const std::string& topic, const std::string& name) {
  DROVEK_TRY_ASSIGN(auto stored, read_stored(connection, backend, topic, name));
  if (!stored) return std::optional<SubscriptionRecord>();
  return std::optional<SubscriptionRecord>(std::move(stored->record));
}

}  // namespace redis

Status redis_register_subscription(const RedisBackend& backend, const SubscriptionRecord& subscription) {
  const std::string& topic = subscription.topic;
  const std::string& name = subscription.subscription_name;
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    DROVEK_TRY_ASSIGN(const auto stored, read_stored(*connection, backend, topic, name));
    SubscriptionRecord record = subscription;
    // The cursor is the subscription's own progress: a registration brings
    // none and keeps the stored one.
    record.cursor = stored ? stored->record.cursor : std::nullopt;
    std::string leaves;
    if (stored) {
      record.created_at = stored->record.created_at;
      record.active = stored->record.active;
      if (stored->record.owner_worker_id && stored->record.owner_worker_id != record.owner_worker_id) {
        leaves = owner_set(backend, stored->record.owner_worker_id);
      }
    }
    DROVEK_TRY_ASSIGN(const bool wrote,
                      redis::run_script_flag(*connection, kRegisterScript,
                                             {redis::sub_key(backend, topic, name), redis::subs_of_topic_key(backend, topic),
                                              redis::subs_all_key(backend), leaves,
                                              owner_set(backend, record.owner_worker_id)},
                                             {stored ? stored->text : "", redis::encode_sub_entry(record), name,
                                              redis::sub_member(topic, name)}));
    if (wrote) return {};
    back_off(attempt);
  }
  return CoreError::redis("subscription " + topic + "/" + name + " kept changing while it was registered");
}

Result<bool> redis_set_subscription_active(const RedisBackend& backend, const std::string& topic,
                                           const std::string& name, bool active) {
  return change_record(backend, topic, name, [&](SubscriptionRecord& s) {
    s.active = active;
    return true;
  });
}

Result<bool> redis_ack_topic_cursor(const RedisBackend& backend, const std::string& topic, const std::string& name,
                                    const std::string& cursor) {
  return change_record(backend, topic, name, [&](SubscriptionRecord& s) {
    if (s.mode != TopicMode::Log) return false;
    if (s.cursor && redis::parse_stream_id(cursor) <= redis::parse_stream_id(*s.cursor)) return false;
    s.cursor = cursor;
    return true;
  });
}

Result<bool> redis_unsubscribe(const RedisBackend& backend, const std::string& topic, const std::string& name) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    DROVEK_TRY_ASSIGN(const auto stored, read_stored(*connection, backend, topic, name));
    if (!stored) return false;
    std::vector<std::string> keys;
    std::vector<std::string> args;
    add_removal(backend, *stored, keys, args);
    DROVEK_TRY_ASSIGN(const auto reply, redis::run_script(*connection, kRemoveScript, keys, args));
    DROVEK_TRY_ASSIGN(const std::int64_t removed, redis::integer(reply));
    if (removed == 1) return true;
    back_off(attempt);
  }
  return CoreError::redis("subscription " + topic + "/" + name + " kept changing while it was removed");
}

Result<std::vector<SubscriptionRecord>> redis_list_subscriptions(const RedisBackend& backend) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(auto stored, read_all(*connection, backend));
  std::vector<SubscriptionRecord> out;
  out.reserve(stored.size());
  for (Stored& s : stored) out.push_back(std::move(s.record));
  return out;
}

Result<std::vector<SubscriptionRecord>> redis_list_subscriptions_by_topic(const RedisBackend& backend,
                                                                          const std::string& topic) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto reply,
                    redis::run_script(*connection, kTopicTargetsScript,
                                      {redis::subs_of_topic_key(backend, topic), redis::topics_key(backend)},
                                      {topic, redis::sub_key(backend, topic, "")}));
  return active_subscriptions(reply.elements, 1);
}

Result<std::uint64_t> redis_reap_ephemeral_subscriptions(const RedisBackend& backend,
                                                         const std::vector<std::string>& live_worker_ids) {
  const std::int64_t cutoff = sat_sub(now_ms(), kEphemeralGraceMs);
  const std::set<std::string> live(live_worker_ids.begin(), live_worker_ids.end());
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto stored, read_all(*connection, backend));
  std::vector<std::string> keys;
  std::vector<std::string> args;
  for (const Stored& s : stored) {
    const auto& owner = s.record.owner_worker_id;
    if (owner && !live.contains(*owner) && s.record.created_at < cutoff) add_removal(backend, s, keys, args);
  }
  if (keys.empty()) return std::uint64_t{0};
  // One step for the whole sweep; a subscription registered again since it
  // was read is no longer what was judged, and stays.
  DROVEK_TRY_ASSIGN(const auto reply, redis::run_script(*connection, kRemoveScript, keys, args));
  DROVEK_TRY_ASSIGN(const std::int64_t removed, redis::integer(reply));
  return static_cast<std::uint64_t>(removed);
}

}  // namespace drovek
