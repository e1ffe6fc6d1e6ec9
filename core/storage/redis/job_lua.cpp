/*
 * Holds the Lua that job scripts share and puts it in front of each script's own body. Its helpers
 * build keys, edit records and move jobs between statuses. A move such as `archive` or
 * `back_to_pending` updates the record, status sets, pending set, namespace counts and
 * subscription backlog together, so a script that changes a status by hand would leave these
 * disagreeing. Records are decoded only to be read; changes are spliced into the stored JSON text,
 * so the members not named keep their exact bytes. `cascade` collects all dependents first, then
 * archives those still Pending.
 */
#include "core/storage/redis/job_lua.hpp"

#include "core/storage/redis/key_names.hpp"

namespace drovek::redis {

namespace {

// After the names' Lua (key_names.hpp): K builds a key as redis_key does,
// each part escaped as a name; R the key of a record whose family keeps
// fixed keys on its level, as redis_record_key does.
constexpr const char* kPrelude = R"lua(
local P = ARGV[1]
-- Keys have at most four parts; built without a table, as scripts build
-- dozens of keys per job.
local function K(a, b, c, d, e)
  if e ~= nil then error('a key of more than four parts') end
  local key = P .. N(a)
  if b ~= nil then key = key .. ':' .. N(b) end
  if c ~= nil then key = key .. ':' .. N(c) end
  if d ~= nil then key = key .. ':' .. N(d) end
  return key
end
local function R(family, name) return P .. family .. ':' .. NR(family, name) end
local PRIORITY_STEP = 10000000000000
local STATUS = {Pending = '0', Running = '1', Complete = '2', Failed = '3', Dead = '4', Cancelled = '5'}

-- A number as an argument: redis.call would send it with 14 digits only.
local function num(x) return string.format("%.17g", x) end
local function opt(v) if v == nil or v == cjson.null then return nil end return v end

local function json_text(s)
  return '"' .. (string.gsub(s, '[%c"\\]', function(c)
    if c == '"' then return '\\"' end
    if c == '\\' then return '\\\\' end
    return string.format('\\u%04x', string.byte(c))
  end)) .. '"'
end

-- The first and last character of the value of the top-level member `name`.
local function member_span(json, name)
  local _, e = string.find(json, '"' .. name .. '":', 1, true)
  if not e then error('job record without ' .. name) end
  local s = e + 1
  local first = string.sub(json, s, s)
  if first == '"' then
    local i = s + 1
    while true do
      local c = string.sub(json, i, i)
      if c == '\\' then i = i + 2
      elseif c == '"' then return s, i
      elseif c == '' then error('job record with an unterminated ' .. name)
      else i = i + 1 end
    end
  end
  if first == '[' then return s, string.find(json, ']', s, true) end
  local stop = string.find(json, '[,}]', s)
  return s, stop - 1
end

local function set_member(json, name, value)
  local s, e = member_span(json, name)
  return string.sub(json, 1, s - 1) .. value .. string.sub(json, e + 1)
end

local function pending_score(priority, scheduled_at)
  local p = math.min(math.max(priority, 0), 999)
  return num((1000 - p) * PRIORITY_STEP + tonumber(scheduled_at))
end

local function in_namespace(rec, has_ns, ns)
  return has_ns ~= '1' or opt(rec.namespace) == ns
end

-- The pending set a job of `queue` and namespace `ns` (nil for none) waits
-- in: a namespace has its own, so that a claim reads only its own jobs.
-- Jobs without a namespace keep the set they always had.
local function pending_key(queue, ns)
  if ns then return K('queue', queue, 'pending', ns) end
  return K('queue', queue, 'pending')
end

local function pending_of(rec)
  return pending_key(rec.queue, opt(rec.namespace))
end

-- A namespace's counts: the ids of its jobs, active and archived, by queue
-- and by the status number their record holds, and the queues that have
-- any. Every move keeps them beside the status sets, so a count reads set
-- sizes and never a record.
local function count_key(ns, queue, n) return K('ns_jobs', ns, queue, n) end
local function counted_queues(ns) return K('ns_queues', ns) end

-- A job of namespace `ns` stored Pending.
local function count_stored(id, ns, queue)
  redis.call('SADD', count_key(ns, queue, '0'), id)
  redis.call('SADD', counted_queues(ns), queue)
end

-- The job of record `rec` moves from status number `from` to `to`. It
-- lands in its target set, and its queue among the namespace's, whether or
-- not its source set held it: sets lost under a running worker, or a job a
-- producer of a version without them stored, then count the job from its
-- first move on (an SMOVE would leave it counted nowhere for good).
local function recount(id, rec, from, to)
  local ns = opt(rec.namespace)
  if not ns then return end
  redis.call('SREM', count_key(ns, rec.queue, from), id)
  redis.call('SADD', count_key(ns, rec.queue, to), id)
  redis.call('SADD', counted_queues(ns), rec.queue)
end

-- A job of namespace `ns` and status number `n` deleted; its queue leaves
-- the namespace's queues with the last of them.
local function uncount(id, ns, queue, n)
  if redis.call('SREM', count_key(ns, queue, n), id) == 0 then return end
  if redis.call('EXISTS', count_key(ns, queue, '0'), count_key(ns, queue, '1'), count_key(ns, queue, '2'),
                count_key(ns, queue, '3'), count_key(ns, queue, '4'), count_key(ns, queue, '5')) == 0 then
    redis.call('SREM', counted_queues(ns), queue)
  end
end

local function debounce_of(rec)
  local key = opt(rec.debounce_key)
  if not key then return nil end
  local ns = opt(rec.namespace)
  return K('jobs', 'debounce') .. ':' .. (ns and (#ns .. ':' .. ns) or '-') .. ':' .. key
end

-- A delivery job of a fan-out subscription names its topic and
-- subscription in its notes; its backlog indexes follow its status so that
-- a subscription's backlog is counted without reading jobs.
local function delivery_of(rec)
  local notes = opt(rec.notes)
  if not notes then return nil end
  local ok, fields = pcall(cjson.decode, notes)
  if not ok or type(fields) ~= 'table' or type(fields.topic) ~= 'string' or
     type(fields.subscription) ~= 'string' then
    return nil
  end
  return fields
end

local function backlog_moves(topic, sub, id, status, created_at)
  local pending, running = K('sub', 'pending', topic, sub), K('sub', 'running', topic, sub)
  if status == '0' then
    redis.call('SREM', running, id)
    redis.call('ZADD', pending, created_at, id)
    return
  end
  redis.call('ZREM', pending, id)
  if status == '1' then
    redis.call('SADD', running, id)
    return
  end
  redis.call('SREM', running, id)
  if status == '4' then redis.call('SADD', K('sub', 'dead', topic, sub), id) end
end

local function backlog(id, rec, status)
  local delivery = delivery_of(rec)
  if delivery then backlog_moves(delivery.topic, delivery.subscription, id, status, num(rec.created_at)) end
end

-- One execution's metric: its entry and its two indexes.
local function record_metric(metric_id, task, entry, now)
  redis.call('SET', K('metric', metric_id), entry)
  redis.call('ZADD', K('metrics', 'all'), now, metric_id)
  redis.call('ZADD', K('metrics', 'by_task', task), now, metric_id)
end

-- Tells the store's change watches that a job may be claimable now.
local function announce_work()
  redis.call('PUBLISH', K('changes'), '')
end

-- A claim's text is "{owner}:{token}"; the owner may hold ":", the token
-- never does.
local function claim_owner(claim) return string.match(claim, '^(.*):[^:]*$') or claim end

-- The release of the job's claim, whose text (nil for none) the caller
-- has read.
local function release_read_claim(id, claim)
  if claim then
    redis.call('SREM', K('exec_claims', 'owner', claim_owner(claim)), id)
    redis.call('DEL', K('exec_claim', id))
  end
  redis.call('ZREM', K('exec_claims', 'by_time'), id)
end

local function release_claim(id) release_read_claim(id, redis.call('GET', K('exec_claim', id))) end

-- Whether the job runs under the claim of this text; "" names none, and
-- nothing is checked then.
local function claimed_as(id, claim)
  return claim == '' or redis.call('GET', K('exec_claim', id)) == claim
end

-- A live job of status `left` goes back to Pending, due at `due`, from its
-- record `json`: it rejoins its queue's pending set, or, while it still
-- waits on dependencies, keeps waiting with its new place.
local function back_to_pending(id, rec, json, left, due)
  json = set_member(json, 'status', '"Pending"')
  json = set_member(json, 'scheduled_at', due)
  json = set_member(json, 'started_at', 'null')
  json = set_member(json, 'completed_at', 'null')
  json = set_member(json, 'error', 'null')
  redis.call('SET', K('job', id), json)
  redis.call('SMOVE', K('jobs', 'status', left), K('jobs', 'status', '0'), id)
  recount(id, rec, left, '0')
  backlog(id, rec, '0')
  local score = pending_score(rec.priority, due)
  local wait = K('job', id, 'awaiting')
  if redis.call('EXISTS', wait) == 1 then
    redis.call('HSET', wait, 'score', score)
  else
    redis.call('ZADD', pending_of(rec), score, id)
    announce_work()
  end
end

-- The job leaves every active key of status `left` and is stored finished
-- (`json`, status `status`) under the archive, scored `at`.
local function archive(id, rec, left, json, status, at)
  redis.call('DEL', K('job', id), K('job', id, 'awaiting'))
  redis.call('SREM', K('jobs', 'status', left), id)
  redis.call('SREM', K('jobs', 'by_queue', rec.queue), id)
  redis.call('SREM', K('jobs', 'by_task', rec.task_name), id)
  redis.call('SREM', K('jobs', 'cancel_requested'), id)
  redis.call('ZREM', K('jobs', 'all'), id)
  redis.call('ZREM', pending_of(rec), id)
  local debounce = debounce_of(rec)
  if debounce then redis.call('ZREM', debounce, id) end
  if opt(rec.expires_at) then redis.call('ZREM', K('jobs', 'expiring'), id) end
  redis.call('SET', R('archived', id), json)
  redis.call('SADD', K('archived', 'status', status), id)
  redis.call('SADD', K('archived', 'by_queue', rec.queue), id)
  redis.call('ZADD', K('archived', 'all'), at, id)
  recount(id, rec, left, status)
  local ttl = opt(rec.result_ttl_ms)
  if ttl then redis.call('ZADD', K('archived', 'expiry'), num(tonumber(at) + ttl), id) end
  backlog(id, rec, status)
end

-- A completed job counts itself off its waiting dependents; one with no
-- dependency left becomes claimable. Its wait hash names its queue and, when
-- it has one, its namespace.
local function release_dependents(id)
  for _, d in ipairs(redis.call('SMEMBERS', K('job', id, 'dependents'))) do
    local wait = K('job', d, 'awaiting')
    if redis.call('EXISTS', wait) == 1 and redis.call('HINCRBY', wait, 'count', -1) <= 0 then
      local place = redis.call('HMGET', wait, 'queue', 'score', 'namespace')
      redis.call('ZADD', pending_key(place[1], place[3] or nil), place[2], d)
      redis.call('DEL', wait)
      announce_work()
    end
  end
end

-- Every Pending job depending on `root`, directly or through others of any
-- status, ends Cancelled with "{reason}: {root}"; with has_ns '1', only
-- those of namespace `ns` (the walk still passes through the others). A
-- dependent whose record is not JSON is left as it stands: it must not fail
-- the move of `root`.
local function cascade(root, reason, has_ns, ns, now)
  local err = json_text(reason .. ': ' .. root)
  local seen = {[root] = true}
  local walk = {root}
  local i = 1
  while i <= #walk do
    for _, d in ipairs(redis.call('SMEMBERS', K('job', walk[i], 'dependents'))) do
      if not seen[d] then
        seen[d] = true
        walk[#walk + 1] = d
      end
    end
    i = i + 1
  end
  for j = 2, #walk do
    local d = walk[j]
    if redis.call('SISMEMBER', K('jobs', 'status', '0'), d) == 1 then
      local json = redis.pcall('GET', K('job', d))
      local read, rec = type(json) == 'string', nil
      if read then read, rec = pcall(cjson.decode, json) end
      if read and type(rec) == 'table' and in_namespace(rec, has_ns, ns) then
        json = set_member(json, 'status', '"Cancelled"')
        json = set_member(json, 'completed_at', now)
        json = set_member(json, 'error', err)
        archive(d, rec, '0', json, '5', now)
      end
    end
  end
end
)lua";

}  // namespace

// The order matters, as a Lua local is visible only to the text after it: the names' code supplies
// N and NR, the prelude's K and R call them, and the body uses the lot. All three form one chunk
// and share Lua's limit of 200 locals. A body must get the key prefix as ARGV[1]. Records passed
// to `set_member` must be compact JSON that already holds the member, with null if unset; a
// missing one raises an error that ends the script, and Redis does not undo writes made before it,
// so bodies should check before they write.
Script job_script(const std::string& body) { return Script(names_lua() + kPrelude + body); }

}  // namespace drovek::redis
