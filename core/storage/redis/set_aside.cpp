#include "core/storage/redis/set_aside.hpp"

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "core/json/document.hpp"
#include "core/log.hpp"
#include "core/storage/job.hpp"
#include "core/storage/job_json.hpp"
#include "core/storage/job_state.hpp"
#include "core/storage/job_origin.hpp"
#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/dead_letter_codec.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/job_lua.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/script.hpp"
#include "core/storage/set_aside_errors.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace drovek::redis {

namespace {

constexpr std::string_view kTarget = "drovek::storage::redis_backend::jobs";
// Entries of jobs:set_aside read per round trip as the store opens.
constexpr const char* kNotedBatch = "100";

// What the job scripts read of a record as it is, in keys, sums and
// comparisons: a member of another kind there would stop the script, and
// every claim that meets the record with it. The members the claim edits
// in place must stand in the compact form the store writes. The rest of
// the record (the ranges of its integers, its other members) the worker's
// decoder judges once the job is claimed, and sets aside what it refuses:
// checking all of it here would put that work inside every claim's script,
// on the path each job takes. Numbers are doubles in Lua.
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
-- read: it holds no string, or it is gone while the record says the job
-- has arguments (a record written before it said so never does). Either
-- why names the key, and is what a replay or a retry of the job set aside
-- is told (set_aside_errors.hpp).
local function payload_fault(id, rec)
  local key = K('job', id, 'payload')
  local length = redis.pcall('STRLEN', key)
  if type(length) ~= 'number' then
    return nil, 'its payload key ' .. key .. ' holds a ' .. redis.call('TYPE', key).ok .. ', not a string'
  end
  local said = tonumber(rec.payload_size)
  if length == 0 and said and said > 0 then
    return nil, 'its payload key ' .. key .. ' is gone, while the record says the job has ' ..
                string.format('%d', said) .. ' bytes of arguments'
  end
  return length
end
)lua";

// ARGV: prefix, id, now, where the record must be ("held", "claimed" or
// "noted") and what names that place (the holding set's key, the claim's
// text, ""), "1" when the record was read as the text that follows (else
// "0" and ""), the queue, has namespace ("1"/"0") and the namespace, the
// task ("" when unknown), the debounce key, the unique key, the delivery's
// topic and subscription ("" for none), the entry's id and its JSON, the
// job's archived record and its result time-to-live ("" for none).
// Answers 1 when it moved the job, 0 when the record is no longer where
// and what it was.
const Script kSetAsideScript = job_script(R"lua(
local id, now, place, at = ARGV[2], ARGV[3], ARGV[4], ARGV[5]
local key, noted = K('job', id), K('jobs', 'set_aside')
local kind = redis.call('TYPE', key).ok
-- A held job whose record is gone is set aside while it is still Pending;
-- otherwise a record gone has been moved on meanwhile.
if kind == 'none' and (place ~= 'held' or redis.call('SISMEMBER', K('jobs', 'status', '0'), id) == 0) then
  if place == 'noted' then redis.call('HDEL', noted, id) end
  if place == 'held' then redis.call('ZREM', at, id) end
  return 0
end
if ARGV[6] == '1' then
  if kind ~= 'string' or redis.call('GET', key) ~= ARGV[7] then return 0 end
elseif kind == 'string' then
  return 0
end
if place == 'held' then
  if not redis.call('ZSCORE', at, id) then return 0 end
  redis.call('ZREM', at, id)
elseif place == 'claimed' then
  if not claimed_as(id, at) then return 0 end
elseif redis.call('HEXISTS', noted, id) == 0 then
  return 0
end
local queue, has_ns, ns, task = ARGV[8], ARGV[9], ARGV[10], ARGV[11]
local debounce, unique, topic, sub = ARGV[12], ARGV[13], ARGV[14], ARGV[15]
local archived, ttl = ARGV[18], ARGV[19]
-- The index of the live jobs keeps when the job was made, which a record
-- gone or unreadable no longer tells.
local made = redis.call('ZSCORE', K('jobs', 'all'), id)
if made then archived = set_member(archived, 'created_at', num(-tonumber(made))) end
release_claim(id)
redis.call('DEL', key, K('job', id, 'awaiting'))
for _, n in pairs(STATUS) do
  redis.call('SREM', K('jobs', 'status', n), id)
  if has_ns == '1' then redis.call('SREM', count_key(ns, queue, n), id) end
end
redis.call('SREM', K('jobs', 'by_queue', queue), id)
if task ~= '' then redis.call('SREM', K('jobs', 'by_task', task), id) end
redis.call('SREM', K('jobs', 'cancel_requested'), id)
redis.call('ZREM', K('jobs', 'all'), id)
redis.call('ZREM', K('jobs', 'expiring'), id)
redis.call('ZREM', pending_key(queue, has_ns == '1' and ns or nil), id)
if debounce ~= '' then redis.call('ZREM', debounce, id) end
if unique ~= '' and redis.call('GET', K('jobs', 'unique', unique)) == id then
  redis.call('DEL', K('jobs', 'unique', unique))
end
if topic ~= '' then backlog_moves(topic, sub, id, '4', now) end
redis.call('HDEL', noted, id)
local entry = ARGV[16]
redis.call('SET', R('dlq', entry), ARGV[17])
redis.call('ZADD', K('dlq', 'all'), now, entry)
local payload = K('job', id, 'payload')
if redis.call('TYPE', payload).ok == 'string' then
  redis.call('COPY', payload, K('dlq', entry, 'payload'))
else
  redis.call('DEL', payload)
end
-- The job ends Dead in the archive, as a job that failed for good does,
-- so that it counts where its dead letter is listed.
redis.call('SET', R('archived', id), archived)
redis.call('SADD', K('archived', 'status', '4'), id)
redis.call('SADD', K('archived', 'by_queue', queue), id)
redis.call('ZADD', K('archived', 'all'), now, id)
if ttl ~= '' then redis.call('ZADD', K('archived', 'expiry'), num(tonumber(now) + tonumber(ttl)), id) end
if has_ns == '1' then
  redis.call('SADD', count_key(ns, queue, '4'), id)
  redis.call('SADD', counted_queues(ns), queue)
end
cascade(id, 'dependency failed', has_ns, ns, now)
redis.call('DEL', K('job', id, 'depends_on'), K('job', id, 'dependents'))
return 1
)lua");

// The member `name` of `doc` as text, when it is one.
std::optional<std::string> text_member(const nlohmann::json& doc, const char* name) {
  const auto found = doc.find(name);
  if (found == doc.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The member `name` of `doc` as an integer of type T, when it is one that
// fits.
template <class T>
std::optional<T> integer_member(const nlohmann::json& doc, const char* name) {
  const auto found = doc.find(name);
  if (found == doc.end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(value);
  }
  if (!found->is_number_integer()) return std::nullopt;
  const auto value = found->get<std::int64_t>();
  if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(value);
}

// Bytes held inline by a record written before payload keys, when its
// "payload" member reads as bytes.
Bytes inline_bytes(const nlohmann::json& doc) {
  const auto found = doc.find("payload");
  Bytes bytes;
  if (found == doc.end() || !found->is_array()) return bytes;
  for (const auto& element : *found) {
    if (!element.is_number_unsigned() || element.get<std::uint64_t>() > 255) return {};
    bytes.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>()));
  }
  return bytes;
}

// The text member `name` of a record that is not JSON as a whole (cut
// short, say), where its text still stands as the store writes it: a
// quote inside a text is escaped, so `"name":"` opens that member.
std::optional<std::string> text_member_in(const std::string& record, const std::string& name) {
  const std::string opening = fmt::format(R"("{}":")", name);
  const auto start = record.find(opening);
  if (start == std::string::npos) return std::nullopt;
  std::size_t end = start + opening.size();
  while (end < record.size() && record[end] != '"') end += record[end] == '\\' ? 2 : 1;
  if (end >= record.size()) return std::nullopt;
  const auto value = json::parse_document(std::string_view(record).substr(start + opening.size() - 1,
                                                                           end - start - opening.size() + 2));
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// What the record still tells of its job, member by member, each taken
// only where it reads as that field of a job; the rest is left at the
// job's defaults, with the queue and namespace it was met under. Of a
// record that is not JSON, its queue and task where they still read, so
// that the job leaves their indexes too.
Job readable_part(const UnclaimableRecord& found) {
  Job job;
  job.id = found.id;
  job.queue = found.queue;
  job.namespace_ = found.namespace_;
  const auto doc = found.record ? json::parse_document(*found.record) : std::nullopt;
  if (found.record && !doc) {
    job.queue = text_member_in(*found.record, "queue").value_or(job.queue);
    job.task_name = text_member_in(*found.record, "task_name").value_or("");
  }
  if (!doc || !doc->is_object()) return job;
  const nlohmann::json& rec = *doc;
  job.queue = text_member(rec, "queue").value_or(job.queue);
  if (rec.contains("namespace")) job.namespace_ = text_member(rec, "namespace");
  job.task_name = text_member(rec, "task_name").value_or("");
  job.payload = inline_bytes(rec);
  job.priority = integer_member<std::int32_t>(rec, "priority").value_or(0);
  job.created_at = integer_member<std::int64_t>(rec, "created_at").value_or(0);
  job.scheduled_at = integer_member<std::int64_t>(rec, "scheduled_at").value_or(0);
  job.expires_at = integer_member<std::int64_t>(rec, "expires_at");
  job.retry_count = integer_member<std::int32_t>(rec, "retry_count").value_or(0);
  job.max_retries = integer_member<std::int32_t>(rec, "max_retries").value_or(0);
  job.timeout_ms = integer_member<std::int64_t>(rec, "timeout_ms").value_or(0);
  job.result_ttl_ms = integer_member<std::int64_t>(rec, "result_ttl_ms");
  job.unique_key = text_member(rec, "unique_key");
  job.debounce_key = text_member(rec, "debounce_key");
  job.metadata = text_member(rec, "metadata");
  job.notes = text_member(rec, "notes");
  return job;
}

std::string_view place_name(SetAsideGuard::Place place) {
  switch (place) {
    case SetAsideGuard::Place::Held: return "held";
    case SetAsideGuard::Place::Claimed: return "claimed";
    case SetAsideGuard::Place::Noted: return "noted";
  }
  return "noted";
}

}  // namespace

std::string record_checks_lua() { return kRecordChecks; }

Status set_aside_record(const RedisBackend& backend, Connection& connection, const UnclaimableRecord& found,
                        const SetAsideGuard& guard) {
  const Job job = readable_part(found);
  const std::string key = job_key(backend, found.id);
  const std::int64_t now = now_ms();
  DeadJobEntry entry =
      dead_job_entry(job, uuid_v7(), set_aside_error(untaken_record(key, found.why)), now, std::nullopt);
  Job archived = job;
  finish_job(archived, JobMove::DeadLetter, now, entry.error);
  const TopicFields delivery = topic_fields_from_notes(job.notes);
  DROVEK_TRY_ASSIGN(const auto reply,
                    run_script(connection, kSetAsideScript, {},
                               {backend.prefix, found.id, std::to_string(now), std::string(place_name(guard.place)),
                                guard.at, found.record ? "1" : "0", found.record.value_or(""), job.queue,
                                job.namespace_ ? "1" : "0", job.namespace_.value_or(""), job.task_name,
                                job.debounce_key ? debounce_key(backend, job.namespace_, *job.debounce_key) : "",
                                job.unique_key.value_or(""), delivery.topic.value_or(""),
                                delivery.subscription_name.value_or(""), entry.id, encode_dead_job_entry(entry),
                                job_to_json(archived),
                                job.result_ttl_ms ? std::to_string(*job.result_ttl_ms) : ""}));
  DROVEK_TRY_ASSIGN(const std::int64_t moved, integer(reply));
  if (moved == 1) {
    log::error(kTarget, "[drovek] the record of job {} ({}) cannot be claimed: {}; it is moved to the dead letters",
               found.id, key, found.why);
  }
  return {};
}

Status set_aside_noted_records(const RedisBackend& backend) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  const std::string noted = redis_key(backend, {"jobs", "set_aside"});
  std::string cursor = "0";
  do {
    DROVEK_TRY_ASSIGN(const auto reply, connection->command({"HSCAN", noted, cursor, "COUNT", kNotedBatch}));
    if (reply.kind != Reply::Kind::Array || reply.elements.size() != 2) {
      return CoreError::redis("unexpected reply type: expected a cursor and fields");
    }
    DROVEK_TRY_ASSIGN(const auto next, optional_text(reply.elements[0]));
    DROVEK_TRY_ASSIGN(const auto fields, texts(reply.elements[1]));
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
      const std::string& id = fields[i];
      const std::string key = job_key(backend, id);
      DROVEK_TRY_ASSIGN(const auto kind, connection->command({"TYPE", key}));
      UnclaimableRecord found{id, fields[i + 1], std::nullopt, "", std::nullopt};
      if (kind.text == "string") {
        DROVEK_TRY_ASSIGN(const auto text, connection->command({"GET", key}));
        DROVEK_TRY_ASSIGN(found.record, optional_text(text));
      }
      DROVEK_TRY(set_aside_record(backend, *connection, found, {SetAsideGuard::Place::Noted, ""}));
    }
    cursor = next.value_or("0");
  } while (cursor != "0");
  return {};
}

}  // namespace drovek::redis
