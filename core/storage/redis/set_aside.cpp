#include "core/storage/redis/set_aside.hpp"

#include "core/log.hpp"
#include "core/storage/redis/execution_claims.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/job_lua.hpp"
#include "core/storage/redis/script.hpp"

namespace drovek::redis {

namespace {

constexpr std::string_view kTarget = "drovek::storage::redis_backend::jobs";

// The members of Job JSON with the kind each must have, and whether it may
// be missing or null, as the worker's decoder reads them; the claim edits
// the record in place, so the members it edits must stand in the compact
// form the store writes. Numbers are doubles in Lua: integers are checked
// for a whole value within their range (the largest 64-bit integer reads
// as 2^63, which the decoder then judges).
constexpr const char* kRecordChecks = R"lua(
local JOB_MEMBERS = {
  {'queue', 'string'}, {'task_name', 'string'}, {'status', 'status'}, {'priority', 'int32'},
  {'created_at', 'int64'}, {'scheduled_at', 'int64'}, {'started_at', 'int64', true},
  {'completed_at', 'int64', true}, {'retry_count', 'int32'}, {'max_retries', 'int32'},
  {'error', 'string', true}, {'timeout_ms', 'int64'}, {'unique_key', 'string', true},
  {'progress', 'int32', true}, {'metadata', 'string', true}, {'notes', 'string', true},
  {'cancel_requested', 'boolean'}, {'expires_at', 'int64', true}, {'result_ttl_ms', 'int64', true},
  {'namespace', 'string', true}, {'has_deps', 'boolean', true}, {'debounce_key', 'string', true},
}
local EDITED_MEMBERS = {'status', 'scheduled_at', 'started_at', 'completed_at', 'error'}
local KIND_NAMES = {string = 'a string', boolean = 'a boolean', status = 'a job status',
                    int32 = 'a 32-bit integer', int64 = 'a 64-bit integer'}

local function of_kind(v, kind)
  if kind == 'string' or kind == 'boolean' then return type(v) == kind end
  if kind == 'status' then return type(v) == 'string' and STATUS[v] ~= nil end
  if type(v) ~= 'number' or v ~= math.floor(v) then return false end
  if kind == 'int32' then return v >= -2147483648 and v < 2147483648 end
  return v >= -9223372036854775808 and v <= 9223372036854775808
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
  for _, member in ipairs(JOB_MEMBERS) do
    local name, kind, optional = member[1], member[2], member[3]
    local v = rec[name]
    if v == nil or v == cjson.null then
      if not optional then return nil, 'it has no ' .. name end
    elseif not of_kind(v, kind) then
      return nil, 'its ' .. name .. ' is not ' .. KIND_NAMES[kind]
    end
  end
  for _, name in ipairs(EDITED_MEMBERS) do
    if not pcall(member_span, json, name) then return nil, 'its ' .. name .. ' is not where the store writes it' end
  end
  return rec
end

local function payload_fault(id)
  local key = K('job', id, 'payload')
  local kind = redis.call('TYPE', key).ok
  if kind == 'none' or kind == 'string' then return nil end
  return 'its payload key ' .. key .. ' holds a ' .. kind .. ', not a string'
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
backlog(id, cjson.decode(json), '0')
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
                        {backend.prefix, id, claim ? claim_text(*claim) : std::string(), why}));
  report_set_aside(backend, id, why);
  return {};
}

}  // namespace drovek::redis
