#include "core/storage/redis/key_moves.hpp"

#include <algorithm>

#include "core/storage/redis/job_lua.hpp"
#include "core/storage/redis/script.hpp"

namespace drovek::redis {

namespace {

// Steps per script: the server stays open to other clients between them.
constexpr std::size_t kBatch = 200;

// Every step script: KEYS[1] the plan, KEYS[2] the count of steps made,
// KEYS[3] the warning's list; ARGV[1] the prefix, ARGV[2] the count the
// caller read, then the steps' fields. The count moves past each step as it
// is made: a script that fails half way (an error reply from the server)
// keeps what it made, and the count says how far that was.
constexpr const char* kGuard = R"lua(
local function steps_due()
  return redis.call('EXISTS', KEYS[1]) == 1 and tonumber(redis.call('GET', KEYS[2]) or '0') == tonumber(ARGV[2])
end
local function steps_made(n) redis.call('SET', KEYS[2], string.format('%d', tonumber(ARGV[2]) + n)) end
local function note(text) redis.call('RPUSH', KEYS[3], text) end
)lua";

// Pairs of old key, new key. RENAME keeps a lock's expiry.
const Script kKeyScript(std::string(kGuard) + R"lua(
if not steps_due() then return 0 end
local prefix = ARGV[1]
local made = 0
for i = 3, #ARGV, 2 do
  made = made + 1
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
      note(string.sub(old, #prefix + 1) .. " (its names' key holds a record too)")
    end
  end
  steps_made(made)
end
return 1
)lua");

// Per step the set, the old member, the count of new members, and the new
// members.
const Script kMemberScript(std::string(kGuard) + R"lua(
if not steps_due() then return 0 end
local i, made = 3, 0
while i <= #ARGV do
  local key, old, count = ARGV[i], ARGV[i + 1], tonumber(ARGV[i + 2])
  if redis.call('SREM', key, old) == 1 then
    for j = 1, count do redis.call('SADD', key, ARGV[i + 2 + j]) end
  end
  i = i + 3 + count
  made = made + 1
  steps_made(made)
end
return 1
)lua");

// ARGV[3] the old backlog key after the prefix, ARGV[4] its state. A member
// moves when the job it names is a delivery whose topic and subscription,
// joined as the earlier layout joined them, give this key.
const Script kBacklogScript = job_script(std::string(kGuard) + R"lua(
if not steps_due() then return 0 end
local old, state = P .. ARGV[3], ARGV[4]
local kind = redis.call('TYPE', old).ok
local left = 0
if kind == 'set' or kind == 'zset' then
  local members, step
  if kind == 'zset' then
    members, step = redis.call('ZRANGE', old, 0, -1, 'WITHSCORES'), 2
  else
    members, step = redis.call('SMEMBERS', old), 1
  end
  for i = 1, #members, step do
    local id = members[i]
    local json = redis.call('GET', K('job', id)) or redis.call('GET', R('archived', id))
    local read, rec = pcall(cjson.decode, json or '')
    local delivery = read and type(rec) == 'table' and delivery_of(rec)
    if delivery and ARGV[3] == 'sub:' .. state .. ':' .. delivery.topic .. ':' .. delivery.subscription then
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
end
if left > 0 then note(string.format('%s (%d jobs that name no subscription of it)', ARGV[3], left)) end
steps_made(1)
return 1
)lua");

}  // namespace

Status run_layout_steps(Connection& connection, const RedisBackend& backend, const LayoutKeys& keys,
                        const std::vector<LayoutStep>& steps, std::size_t position) {
  if (position >= steps.size()) return {};
  const LayoutStep::Kind kind = steps[position].kind;
  const std::size_t most = kind == LayoutStep::Kind::Backlog ? 1 : kBatch;
  std::vector<std::string> args{backend.prefix, std::to_string(position)};
  for (std::size_t i = position; i < steps.size() && i < position + most && steps[i].kind == kind; ++i) {
    const std::vector<std::string>& fields = steps[i].fields;
    if (kind == LayoutStep::Kind::Member) {
      args.push_back(fields.at(0));
      args.push_back(fields.at(1));
      args.push_back(std::to_string(fields.size() - 2));
      args.insert(args.end(), fields.begin() + 2, fields.end());
    } else {
      args.push_back(fields.at(0));
      args.push_back(fields.at(1));
    }
  }
  const Script& script = kind == LayoutStep::Kind::Key       ? kKeyScript
                         : kind == LayoutStep::Kind::Member  ? kMemberScript
                                                             : kBacklogScript;
  DROVEK_TRY(run_script(connection, script, {keys.plan, keys.position, keys.left}, args));
  return {};
}

}  // namespace drovek::redis
