/*
 * Measures how far behind each subscription is, in two independent queries that start from the
 * same subscription listing. For log subscriptions a script counts the stream entries past the
 * cursor; for every subscription, whatever its mode, pipelined commands read the sizes of its
 * pending, running and dead job sets. Both build their requests in listing order and match the
 * replies back by position, so the list must keep its order and length between the two loops.
 * Nothing is written to Redis.
 */
#include "core/storage/redis/topic_stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/script.hpp"
#include "core/storage/redis/subscriptions.hpp"
#include "core/storage/redis/topic_codec.hpp"
#include "core/storage/redis/topic_keys.hpp"
#include "core/time.hpp"

namespace drovek {

namespace {

// KEYS: one stream per subscription. ARGV: where each one's unread part
// starts. Answers, per stream, the number of entries from there and the
// created_at field of the first (false when none), counted a chunk at a time
// so that a long backlog is never held whole.
const redis::Script kLagScript(R"lua(
local out = {}
for i, stream in ipairs(KEYS) do
  local start, count, first = ARGV[i], 0, false
  while true do
    local entries = redis.call('XRANGE', stream, start, '+', 'COUNT', 1000)
    if #entries == 0 then break end
    if count == 0 then
      local fields = entries[1][2]
      for f = 1, #fields, 2 do
        if fields[f] == 'created_at' then first = fields[f + 1] end
      end
    end
    count = count + #entries
    if #entries < 1000 then break end
    start = '(' .. entries[#entries][1]
  end
  out[i] = {count, first}
end
return out
)lua");

// A time later than now gives 0, not a negative age: now 1000 and since 1500 answer 0. This
// happens when an entry is added after the caller read the clock, or by a host whose clock runs
// ahead.
std::int64_t age_at(std::int64_t now, std::int64_t since) { return std::max<std::int64_t>(0, sat_sub(now, since)); }

// A sorted-set score as a time: truncated, saturating, NaN as 0.
std::int64_t score_time(double score) {
  if (std::isnan(score)) return 0;
  // The bound is 2^63, since the largest int64 has no exact double. Casting a double at or beyond
  // it would be undefined behaviour, so the range is settled before the cast.
  if (score >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (score <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(score);
}

}  // namespace

// Lag follows the cursor alone: a message acknowledged in the delivery hash still counts while it
// stays in the stream past the cursor.
Result<std::vector<TopicLogStats>> redis_topic_log_stats(const RedisBackend& backend) {
  DROVEK_TRY_ASSIGN(auto subscriptions, redis_list_subscriptions(backend));
  std::erase_if(subscriptions, [](const SubscriptionRecord& s) { return s.mode != TopicMode::Log; });
  std::vector<TopicLogStats> rows;
  if (subscriptions.empty()) return rows;
  std::vector<std::string> streams;
  std::vector<std::string> starts;
  for (const SubscriptionRecord& s : subscriptions) {
    streams.push_back(redis::stream_key(backend, s.topic));
    // The bound excludes the cursor's own entry, which has been read already; without a cursor the
    // count starts at the stream's first entry.
    starts.push_back(s.cursor ? redis::exclusive_bound(redis::stream_id_text(*s.cursor)) : "-");
  }
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  const std::int64_t now = now_ms();
  DROVEK_TRY_ASSIGN(const auto reply, redis::run_script(*connection, kLagScript, streams, starts));
  if (reply.elements.size() != subscriptions.size()) return CoreError::redis("the lag count answered another shape");
  for (std::size_t i = 0; i < subscriptions.size(); ++i) {
    SubscriptionRecord& s = subscriptions[i];
    const auto& counted = reply.elements[i].elements;
    if (counted.size() != 2) return CoreError::redis("the lag count answered another shape");
    DROVEK_TRY_ASSIGN(const std::int64_t lag, redis::integer(counted[0]));
    std::optional<std::int64_t> age;
    // The script's false arrives as a nil reply, so an empty unread part, or a first entry without
    // created_at, leaves the age unset instead of 0.
    if (counted[1].kind == redis::Reply::Kind::Text) {
      if (const auto created = redis::parse_int64(counted[1].text)) age = age_at(now, *created);
    }
    rows.push_back(TopicLogStats{std::move(s.topic), std::move(s.subscription_name), std::move(s.cursor), lag, age});
  }
  return rows;
}

Result<std::vector<TopicBacklogStats>> redis_topic_backlog_stats(const RedisBackend& backend) {
  DROVEK_TRY_ASSIGN(auto subscriptions, redis_list_subscriptions(backend));
  std::vector<TopicBacklogStats> rows;
  if (subscriptions.empty()) return rows;
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  const std::int64_t now = now_ms();
  std::vector<redis::Command> counts;
  std::vector<redis::Command> oldest;
  for (const SubscriptionRecord& s : subscriptions) {
    const std::string pending = redis::backlog_key(backend, "pending", s.topic, s.subscription_name);
    counts.push_back({"ZCARD", pending});
    counts.push_back({"SCARD", redis::backlog_key(backend, "running", s.topic, s.subscription_name)});
    counts.push_back({"SCARD", redis::backlog_key(backend, "dead", s.topic, s.subscription_name)});
    oldest.push_back({"ZRANGE", pending, "0", "0", "WITHSCORES"});
  }
  // The counts and the oldest jobs come from separate round trips, so a job that moves in between
  // can give a row with pending 0 and an age, or the reverse.
  DROVEK_TRY_ASSIGN(const auto counted, connection->pipeline(counts));
  DROVEK_TRY_ASSIGN(const auto firsts, connection->pipeline(oldest));
  for (std::size_t i = 0; i < subscriptions.size(); ++i) {
    SubscriptionRecord& s = subscriptions[i];
    TopicBacklogStats row{std::move(s.topic), std::move(s.subscription_name), std::move(s.task_name),
                          std::move(s.queue), s.active, s.durable, 0, 0, 0, std::nullopt};
    // Three counts were queued per subscription, so the one at index 2 owns replies 6, 7 and 8,
    // but only entry 2 of the oldest jobs.
    DROVEK_TRY_ASSIGN(row.pending, redis::integer(counted[3 * i]));
    DROVEK_TRY_ASSIGN(row.running, redis::integer(counted[3 * i + 1]));
    DROVEK_TRY_ASSIGN(row.dead, redis::integer(counted[3 * i + 2]));
    DROVEK_TRY_ASSIGN(const auto first, redis::texts(firsts[i]));
    // WITHSCORES answers the member, then its score; an empty pending set answers nothing and the
    // age stays unset.
    if (first.size() == 2) {
      const double score = std::strtod(first[1].c_str(), nullptr);
      row.oldest_pending_age_ms = age_at(now, score_time(score));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace drovek
