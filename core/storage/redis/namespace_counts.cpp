#include "core/storage/redis/namespace_counts.hpp"

#include "core/storage/redis/job_lua.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/script.hpp"

namespace drovek::redis {

namespace {

// ARGV: prefix, namespace, what to count ("store", "queue" or "by_queue"),
// the queue. Answers six counts in the order of QueueStats, or by queue its
// name and six counts for each queue met.
const Script& counts_script() {
  static const Script script = job_script(R"lua(
local ns, mode, queue = ARGV[2], ARGV[3], ARGV[4]
local AT = {Pending = 1, Running = 2, Complete = 3, Failed = 4, Dead = 5, Cancelled = 6}
-- The text of a top-level member, nil when it is absent (a record of a
-- version without it) or null. Most texts hold no escape and are taken as
-- they stand; the others go through cjson.
local function text_of(json, name)
  if not string.find(json, '"' .. name .. '":', 1, true) then return nil end
  local s, e = member_span(json, name)
  local raw = string.sub(json, s, e)
  if raw == 'null' then return nil end
  if not string.find(raw, '\\', 1, true) then return string.sub(raw, 2, -2) end
  return cjson.decode(raw)
end
-- A namespace of printable ASCII but for the quote, the backslash and the
-- slash is written as it stands by every encoder, so a record of it holds
-- exactly this member and a plain search finds it; any other is compared
-- once decoded.
local plain = true
for i = 1, #ns do
  local b = string.byte(ns, i)
  if b < 32 or b > 126 or b == 34 or b == 47 or b == 92 then plain = false end
end
local member = '"namespace":"' .. ns .. '"'
local function ours(json)
  if plain then return string.find(json, member, 1, true) ~= nil end
  return text_of(json, 'namespace') == ns
end
local totals, queues, order = {0, 0, 0, 0, 0, 0}, {}, {}
local function count(json)
  if not json or not ours(json) then return end
  local s, e = member_span(json, 'status')
  local at = AT[string.sub(json, s + 1, e - 1)]
  if not at then return end
  local counts = totals
  if mode == 'by_queue' then
    local name = text_of(json, 'queue') or ''
    counts = queues[name]
    if not counts then
      counts = {0, 0, 0, 0, 0, 0}
      queues[name] = counts
      order[#order + 1] = name
    end
  end
  counts[at] = counts[at] + 1
end
local function active(id) return K('job', id) end
local function archived(id) return R('archived', id) end
-- The records of `ids` (from `first`, at most 1000), with one MGET.
local function count_records(ids, first, key_of)
  local keys = {}
  for i = first, math.min(#ids, first + 999) do keys[#keys + 1] = key_of(ids[i]) end
  if #keys == 0 then return end
  for _, json in ipairs(redis.call('MGET', unpack(keys))) do count(json) end
end
local function each_member(set, key_of)
  local ids = redis.call('SMEMBERS', set)
  for first = 1, #ids, 1000 do count_records(ids, first, key_of) end
end
local function each_ranked(index, key_of)
  local start = 0
  repeat
    local ids = redis.call('ZRANGE', index, start, start + 999)
    count_records(ids, 1, key_of)
    start = start + 1000
  until #ids < 1000
end
if mode == 'queue' then
  each_member(K('jobs', 'by_queue', queue), active)
  each_member(K('archived', 'by_queue', queue), archived)
else
  each_ranked(K('jobs', 'all'), active)
  each_ranked(K('archived', 'all'), archived)
end
if mode ~= 'by_queue' then return totals end
local out = {}
for _, name in ipairs(order) do
  out[#out + 1] = name
  for i = 1, 6 do out[#out + 1] = queues[name][i] end
end
return out
)lua");
  return script;
}

constexpr std::size_t kCounts = 6;

// Six integers from `at` in the order of QueueStats.
Result<QueueStats> stats_at(const std::vector<Reply>& replies, std::size_t at) {
  if (replies.size() < at + kCounts) return CoreError::redis("unexpected reply type: expected six counts");
  QueueStats stats;
  std::int64_t* const slots[kCounts] = {&stats.pending, &stats.running, &stats.completed,
                                        &stats.failed,  &stats.dead,    &stats.cancelled};
  for (std::size_t i = 0; i < kCounts; ++i) {
    DROVEK_TRY_ASSIGN(*slots[i], integer(replies[at + i]));
  }
  return stats;
}

Result<std::vector<Reply>> run_counts(Connection& connection, const RedisBackend& backend, const std::string& namespace_,
                                      const char* mode, const std::string& queue) {
  DROVEK_TRY_ASSIGN(Reply reply, run_script(connection, counts_script(), {}, {backend.prefix, namespace_, mode, queue}));
  if (reply.kind != Reply::Kind::Array) return CoreError::redis("unexpected reply type: expected counts");
  return std::move(reply.elements);
}

}  // namespace

Result<QueueStats> namespace_counts(Connection& connection, const RedisBackend& backend, const std::string& namespace_) {
  DROVEK_TRY_ASSIGN(const auto replies, run_counts(connection, backend, namespace_, "store", ""));
  return stats_at(replies, 0);
}

Result<QueueStats> namespace_queue_counts(Connection& connection, const RedisBackend& backend,
                                          const std::string& queue, const std::string& namespace_) {
  DROVEK_TRY_ASSIGN(const auto replies, run_counts(connection, backend, namespace_, "queue", queue));
  return stats_at(replies, 0);
}

Result<std::unordered_map<std::string, QueueStats>> namespace_counts_by_queue(Connection& connection,
                                                                              const RedisBackend& backend,
                                                                              const std::string& namespace_) {
  DROVEK_TRY_ASSIGN(const auto replies, run_counts(connection, backend, namespace_, "by_queue", ""));
  std::unordered_map<std::string, QueueStats> by_queue;
  for (std::size_t at = 0; at < replies.size(); at += 1 + kCounts) {
    DROVEK_TRY_ASSIGN(const auto name, optional_text(replies[at]));
    if (!name) return CoreError::redis("unexpected reply type: expected a queue's name");
    DROVEK_TRY_ASSIGN(by_queue[*name], stats_at(replies, at + 1));
  }
  return by_queue;
}

}  // namespace drovek::redis
