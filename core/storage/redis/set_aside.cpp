#include "core/storage/redis/set_aside.hpp"

#include "core/log.hpp"
#include "core/storage/redis/execution_claims.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/job_lua.hpp"
#include "core/storage/redis/script.hpp"

namespace drovek::redis {

namespace {

constexpr std::string_view kTarget = "drovek::storage::redis_backend::jobs";

// What the job scripts read of a record as it is, in keys, sums and
// comparisons: a member of another kind there would stop the script, and
// every claim that meets the record with it. The members the claim edits
// in place must stand in the compact form the store writes. The rest of
// the record (the ranges of its integers, its other members) the worker's
// decoder judges once the job is claimed, and sets aside what it refuses
// (set_aside_claimed): checking all of it here, for every job claimed, cost
// a tenth of a worker's jobs per second. Numbers are doubles in Lua.
constexpr const char* kRecordChecks = R"lua(
-- The members the job scripts edit in place, each with its text there.
local EDITED_MEMBERS = {{'status', '"status":'}, {'scheduled_at', '"scheduled_at":'},
                        {'started_at', '"started_at":'}, {'completed_at', '"completed_at":'},
                        {'error', '"error":'}}

local function absent(v) return v == nil or v == cjson.null end

-- The members every record has, and those it may leave out, each with the
-- Lua type it has and how a wrong one is named.
local TEXT_MEMBERS = {'queue', 'task_name'}
local NUMBER_MEMBERS = {{'priority', 'a 32-bit integer'}, {'retry_count', 'a 32-bit integer'},
                        {'created_at', 'a 64-bit integer'}}
local OPTIONAL_MEMBERS = {{'expires_at', 'number', 'a 64-bit integer'},
                          {'result_ttl_ms', 'number', 'a 64-bit integer'}, {'namespace', 'string', 'a string'},
                          {'unique_key', 'string', 'a string'}, {'debounce_key', 'string', 'a string'},
                          {'notes', 'string', 'a string'}}

local function wrong_member(rec)
  for _, name in ipairs(TEXT_MEMBERS) do
    local v = rec[name]
    if type(v) ~= 'string' then return absent(v) and 'it has no ' .. name or 'its ' .. name .. ' is not a string' end
  end
  local v = rec.status
  if type(v) ~= 'string' or STATUS[v] == nil then
    return absent(v) and 'it has no status' or 'its status is not a job status'
  end
  for _, member in ipairs(NUMBER_MEMBERS) do
    if type(rec[member[1]]) ~= 'number' then return 'its ' .. member[1] .. ' is not ' .. member[2] end
  end
  for _, member in ipairs(OPTIONAL_MEMBERS) do
    v = rec[member[1]]
    if not absent(v) and type(v) ~= member[2] then return 'its ' .. member[1] .. ' is not ' .. member[3] end
  end
  return nil
end

local function record_fault(id, json)
  local ok, rec = pcall(cjson.decode, json)
  if not ok then return nil, 'not JSON: ' .. tostring(rec) end
  if type(rec) ~= 'table' then return nil, 'not a JSON object' end
  if rec.id ~= id then
    if type(rec.id) == 'string' then return nil, 'its id member names another job: ' .. rec.id end
    return nil, 'its id member is not the id of its key'
  end
  if type(rec.payload) ~= 'table' then return nil, 'its payload member is not an array' end
  local wrong = wrong_member(rec)
  if wrong then return nil, wrong end
  -- The record read as JSON: where the member's text stands, its value
  -- does (a quote inside a text is escaped, so the text is the member's).
  for _, member in ipairs(EDITED_MEMBERS) do
    if not string.find(json, member[2], 1, true) then
      return nil, 'its ' .. member[1] .. ' is not where the store writes it'
    end
  end
  return rec
end

-- The length of the job's payload key (0 for none), or why it cannot be
-- read: it holds no string.
local function payload_length(id)
  local key = K('job', id, 'payload')
  local length = redis.pcall('STRLEN', key)
  if type(length) == 'number' then return length end
  return nil, 'its payload key ' .. key .. ' holds a ' .. redis.call('TYPE', key).ok .. ', not a string'
end

local function set_aside(id, why)
  redis.call('HSET', K('jobs', 'set_aside'), id, why)
end
)lua";

// ARGV: prefix, id, the claim's text ("" for none), why.
const Script& set_aside_claimed_script() {
  static const Script script = job_script(std::string(kRecordChecks) + R"lua(
local id, claim, why = ARGV[2], ARGV[3], ARGV[4]
if not claimed_as(id, claim) then return 0 end
local json = redis.call('GET', K('job', id))
if not json then return 0 end
release_claim(id)
json = set_member(json, 'status', '"Pending"')
json = set_member(json, 'started_at', 'null')
redis.call('SET', K('job', id), json)
redis.call('SMOVE', K('jobs', 'status', '1'), K('jobs', 'status', '0'), id)
local rec = cjson.decode(json)
recount(id, rec, '1', '0')
backlog(id, rec, '0')
set_aside(id, why)
return 1
)lua");
  return script;
}

}  // namespace

const std::string& record_checks_lua() {
  static const std::string text(kRecordChecks);
  return text;
}

void report_set_aside(const RedisBackend& backend, const std::string& id, const std::string& why) {
  log::error(kTarget,
             "[drovek] the record of job {} ({}) cannot be claimed: {}; it is set aside under {} and no claim "
             "takes it until it is repaired",
             id, job_key(backend, id), why, redis_key(backend, {"jobs", "set_aside"}));
}

Status set_aside_claimed(const RedisBackend& backend, Connection& connection, const std::string& id,
                         const std::optional<ExecutionClaim>& claim, const std::string& why) {
  DROVEK_TRY(run_script(connection, set_aside_claimed_script(), {},
                        {backend.prefix, id, claim_text(claim), why}));
  report_set_aside(backend, id, why);
  return {};
}

}  // namespace drovek::redis
