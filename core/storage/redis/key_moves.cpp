#include "core/storage/redis/key_moves.hpp"

#include <algorithm>

#include "core/storage/redis/job_lua.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/script.hpp"

namespace drovek::redis {

namespace {

// Moves per script: the server stays open to other clients between them.
constexpr std::size_t kBatch = 200;

// ARGV: pairs of old key, new key. RENAME keeps a lock's expiry. Answers
// the old keys left.
const Script& move_keys_script() {
  static const Script script(R"lua(
local left = {}
for i = 1, #ARGV, 2 do
  local old, new = ARGV[i], ARGV[i + 1]
  local kind = redis.call('TYPE', old).ok
  if kind ~= 'none' then
    local there = redis.call('TYPE', new).ok
    if there == 'none' then
      redis.call('RENAME', old, new)
    elseif kind == 'set' and there == 'set' then
      redis.call('SUNIONSTORE', new, new, old)
      redis.call('DEL', old)
    elseif kind == 'zset' and there == 'zset' then
      local members = redis.call('ZRANGE', old, 0, -1, 'WITHSCORES')
      for j = 1, #members, 2 do redis.call('ZADD', new, 'NX', members[j + 1], members[j]) end
      redis.call('DEL', old)
    else
      left[#left + 1] = old
    end
  end
end
return left
)lua");
  return script;
}

// ARGV: per move the set, the old member, the count of new members, and
// the new members.
const Script& move_members_script() {
  static const Script script(R"lua(
local i = 1
while i <= #ARGV do
  local key, old, count = ARGV[i], ARGV[i + 1], tonumber(ARGV[i + 2])
  if redis.call('SREM', key, old) == 1 then
    for j = 1, count do redis.call('SADD', key, ARGV[i + 2 + j]) end
  end
  i = i + 3 + count
end
)lua");
  return script;
}

// ARGV: prefix, the old backlog key after it, its state. A member moves
// when the job it names (live or archived) is a delivery whose topic and
// subscription, joined as the earlier layout joined them, give this key.
const Script& split_backlog_script() {
  static const Script script = job_script(R"lua(
local old, state = P .. ARGV[2], ARGV[3]
local kind = redis.call('TYPE', old).ok
if kind ~= 'set' and kind ~= 'zset' then return 0 end
local members, step
if kind == 'zset' then
  members, step = redis.call('ZRANGE', old, 0, -1, 'WITHSCORES'), 2
else
  members, step = redis.call('SMEMBERS', old), 1
end
local left = 0
for i = 1, #members, step do
  local id = members[i]
  local json = redis.call('GET', K('job', id)) or redis.call('GET', R('archived', id))
  local read, rec = pcall(cjson.decode, json or '')
  local delivery = read and type(rec) == 'table' and delivery_of(rec)
  if delivery and ARGV[2] == 'sub:' .. state .. ':' .. delivery.topic .. ':' .. delivery.subscription then
    local new = K('sub', state, delivery.topic, delivery.subscription)
    if kind == 'zset' then
      redis.call('ZADD', new, 'NX', members[i + 1], id)
      redis.call('ZREM', old, id)
    else
      redis.call('SADD', new, id)
      redis.call('SREM', old, id)
    end
  else
    left = left + 1
  end
end
return left
)lua");
  return script;
}

}  // namespace

Result<std::vector<std::string>> move_keys(Connection& connection, const std::vector<KeyMove>& moves) {
  std::vector<std::string> left;
  for (std::size_t start = 0; start < moves.size(); start += kBatch) {
    std::vector<std::string> args;
    for (std::size_t i = start; i < std::min(moves.size(), start + kBatch); ++i) {
      args.push_back(moves[i].first);
      args.push_back(moves[i].second);
    }
    DROVEK_TRY_ASSIGN(const auto reply, run_script(connection, move_keys_script(), {}, args));
    DROVEK_TRY_ASSIGN(auto kept, texts(reply));
    left.insert(left.end(), kept.begin(), kept.end());
  }
  return left;
}

Status move_members(Connection& connection, const std::vector<MemberMove>& moves) {
  for (std::size_t start = 0; start < moves.size(); start += kBatch) {
    std::vector<std::string> args;
    for (std::size_t i = start; i < std::min(moves.size(), start + kBatch); ++i) {
      args.push_back(moves[i].key);
      args.push_back(moves[i].member);
      args.push_back(std::to_string(moves[i].members.size()));
      args.insert(args.end(), moves[i].members.begin(), moves[i].members.end());
    }
    DROVEK_TRY(run_script(connection, move_members_script(), {}, args));
  }
  return {};
}

Result<std::int64_t> split_backlog(Connection& connection, const RedisBackend& backend, const std::string& key,
                                   const std::string& state) {
  DROVEK_TRY_ASSIGN(const auto reply, run_script(connection, split_backlog_script(), {}, {backend.prefix, key, state}));
  return integer(reply);
}

}  // namespace drovek::redis
