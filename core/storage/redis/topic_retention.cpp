#include "core/storage/redis/topic_retention.hpp"

#include <limits>
#include <map>

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/script.hpp"
#include "core/storage/redis/subscriptions.hpp"
#include "core/storage/redis/topic_codec.hpp"
#include "core/storage/redis/topic_keys.hpp"
#include "core/storage/redis/topic_lua.hpp"

namespace drovek {

namespace {

// KEYS: the stream, the delivery hashes of the topic's log subscriptions,
// then those of its other subscriptions. ARGV: now, the budget, the first id
// past every cursor ("" when one has none), the number of log
// subscriptions. The stream is trimmed to that id whole (XTRIM MINID, which
// reads nothing); only its head, `budget` entries, is then looked at for
// expiry and acknowledgement. Answers the entries trimmed and the entries
// deleted after.
const redis::Script kPurgeScript(std::string(redis::kDecimalLua) + R"lua(
local now, budget, logs = dec(ARGV[1]), tonumber(ARGV[2]), tonumber(ARGV[4])
local doomed, seen = {}, {}
local function doom(id)
  if not seen[id] and #doomed < budget then
    seen[id] = true
    doomed[#doomed + 1] = id
  end
end

-- Stream ids "ms-seq", both unsigned 64-bit decimals without leading zeros.
local function digits_lt(a, b)
  if #a ~= #b then return #a < #b end
  return a < b
end
local function id_lt(a, b)
  local am, as = string.match(a, '^(%d+)-(%d+)$')
  local bm, bs = string.match(b, '^(%d+)-(%d+)$')
  if not am or not bm then return false end
  if am ~= bm then return digits_lt(am, bm) end
  return digits_lt(as, bs)
end

local trimmed = 0
if ARGV[3] ~= '' then
  -- The delivery state of what the trim takes goes with it.
  for k = 2, #KEYS do
    local gone = {}
    for _, id in ipairs(redis.call('HKEYS', KEYS[k])) do
      if id_lt(id, ARGV[3]) then gone[#gone + 1] = id end
    end
    for first = 1, #gone, 1000 do
      redis.call('HDEL', KEYS[k], unpack(gone, first, math.min(first + 999, #gone)))
    end
  end
  trimmed = redis.call('XTRIM', KEYS[1], 'MINID', ARGV[3])
end
if budget < 1 then return {trimmed, 0} end

local head = nil
local function read_head()
  head = head or redis.call('XRANGE', KEYS[1], '-', '+', 'COUNT', budget)
  return head
end

for _, entry in ipairs(read_head()) do
  local fields = entry[2]
  for f = 1, #fields, 2 do
    if fields[f] == 'expires_at' then
      local at = dec(fields[f + 1])
      if at and dec_le(at, now) then doom(entry[1]) end
    end
  end
end

-- A log subscription that never leased reads by cursor (or not yet): it
-- still has every message to consume.
local leasing = logs > 0
for i = 2, logs + 1 do
  if redis.call('EXISTS', KEYS[i]) == 0 then leasing = false end
end
if leasing and #doomed < budget then
  local entries = read_head()
  local done = {}
  for j = 1, #entries do done[j] = true end
  for s = 2, logs + 1 do
    for first = 1, #entries, 1000 do
      local ids = {}
      for j = first, math.min(first + 999, #entries) do ids[#ids + 1] = entries[j][1] end
      local states = redis.call('HMGET', KEYS[s], unpack(ids))
      for k, state in ipairs(states) do
        if state ~= 'acked' then done[first + k - 1] = false end
      end
    end
  end
  for j, entry in ipairs(entries) do
    if done[j] then doom(entry[1]) end
  end
end

local deleted = 0
for first = 1, #doomed, 1000 do
  local ids = {unpack(doomed, first, math.min(first + 999, #doomed))}
  deleted = deleted + redis.call('XDEL', KEYS[1], unpack(ids))
  for k = 2, #KEYS do redis.call('HDEL', KEYS[k], unpack(ids)) end
end
return {trimmed, deleted}
)lua");

struct TopicSubscriptions {
  std::vector<const SubscriptionRecord*> logs;
  std::vector<const SubscriptionRecord*> others;
};

// The first id after the slowest cursor of the log subscriptions, which
// every one of them has read past everything before; "" when one has not
// acknowledged any, or the slowest stands at the last id there can be.
std::string trim_bound(const std::vector<const SubscriptionRecord*>& logs) {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  std::optional<std::pair<std::uint64_t, std::uint64_t>> floor;
  for (const SubscriptionRecord* s : logs) {
    if (!s->cursor) return "";
    const auto position = redis::parse_stream_id(*s->cursor);
    if (!floor || position < *floor) floor = position;
  }
  if (!floor || (floor->first == kLast && floor->second == kLast)) return "";
  if (floor->second == kLast) return std::to_string(floor->first + 1) + "-0";
  return std::to_string(floor->first) + "-" + std::to_string(floor->second + 1);
}

}  // namespace

Result<std::uint64_t> redis_purge_topic_messages(const RedisBackend& backend, std::int64_t now,
                                                 std::int64_t max_rows) {
  if (max_rows < 1) return std::uint64_t{0};
  DROVEK_TRY_ASSIGN(const auto subscriptions, redis_list_subscriptions(backend));
  std::map<std::string, TopicSubscriptions> topics;
  for (const SubscriptionRecord& s : subscriptions) {
    auto& of_topic = topics[s.topic];
    (s.mode == TopicMode::Log ? of_topic.logs : of_topic.others).push_back(&s);
  }
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  std::uint64_t deleted = 0, read_deleted = 0;
  for (const auto& [topic, subs] : topics) {
    // A topic no log subscription reads keeps every message, expired ones
    // too, for the first one that registers.
    if (subs.logs.empty()) continue;
    const std::int64_t budget = max_rows - static_cast<std::int64_t>(read_deleted);
    std::vector<std::string> keys{redis::stream_key(backend, topic)};
    for (const auto* group : {&subs.logs, &subs.others}) {
      for (const SubscriptionRecord* s : *group) keys.push_back(redis::deliveries_key(backend, topic, s->subscription_name));
    }
    DROVEK_TRY_ASSIGN(const auto removed,
                      redis::run_script(*connection, kPurgeScript, keys,
                                        {std::to_string(now), std::to_string(budget), trim_bound(subs.logs),
                                         std::to_string(subs.logs.size())}));
    if (removed.kind != redis::Reply::Kind::Array || removed.elements.size() != 2) {
      return CoreError::redis("unexpected reply type: expected the entries trimmed and deleted");
    }
    DROVEK_TRY_ASSIGN(const std::int64_t trimmed, redis::integer(removed.elements[0]));
    DROVEK_TRY_ASSIGN(const std::int64_t dropped, redis::integer(removed.elements[1]));
    deleted += static_cast<std::uint64_t>(trimmed + dropped);
    read_deleted += static_cast<std::uint64_t>(dropped);
  }
  return deleted;
}

}  // namespace drovek
