#include "core/storage/redis/job_claim.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "core/storage/redis/claim_reply.hpp"
#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/execution_claims.hpp"
#include "core/storage/redis/job_lua.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/set_aside.hpp"

namespace drovek {

namespace {

// A receipt is read back at once after the call whose reply was lost, but
// that call may have failed on the command time-out behind a busy server.
constexpr const char* kReceiptLifetimeMs = "60000";
constexpr int kReceiptReads = 3;
// A server that went away with the reply (a restart) is waited for this
// long, well within the receipt's lifetime, pausing between reads.
constexpr std::chrono::milliseconds kReceiptWait{20'000};
constexpr std::chrono::milliseconds kFirstReceiptPause{50};
constexpr std::chrono::milliseconds kLongestReceiptPause{1'000};

// ARGV: prefix, now, limit, has namespace ("1"/"0"), namespace, execution
// owner ("" for none), the call's token (the token of the claims it makes,
// and of its receipt), receipt lifetime, then the queues.
// Per queue, the walk reads the namespace's own pending set: it takes the
// first band (priority) with a member, reads only that band's due scores,
// then jumps to the next band. A record it cannot take (set_aside.hpp), or
// whose key is gone, leaves the pending set for the queue's holding set
// (job_codec.hpp); one of another namespace moves to its own pending set;
// an expired one is archived. So no later walk meets any of them again,
// and each walk meets at most `ROOM` of them: beside any number, a claim
// costs what it takes. A walk that stopped at that bound announces work,
// so that claims go on at once with what lies behind. Then up to
// `HELD_PICKS` records of the holding set are looked at again, and those
// that still cannot be taken are handed to the caller to set aside: a
// process that stops in between leaves them for the next claim. Answers
// two lists: each claimed job's id, record and payload as `payload_reply`
// gives it, then each record to set aside: its id, why, its text (false
// when it is gone or no string) and its queue.
// With an owner, a claim that took jobs also leaves its receipt under
// claim_receipt:{owner}: the token, then the ids.
const redis::Script kClaimScript =
    redis::job_script(redis::payload_reply_lua() + redis::record_checks_lua() + R"lua(
local now = ARGV[2]
local now_n = tonumber(now)
local limit = tonumber(ARGV[3])
local has_ns, ns, owner = ARGV[4], ARGV[5], ARGV[6]
local token, receipt_lifetime = ARGV[7], ARGV[8]
local claim_text = owner .. ':' .. token
local owned = owner ~= '' and K('exec_claims', 'owner', owner)
local receipt = K('claim_receipt', owner)
local walk_ns = has_ns == '1' and ns or nil
local claimed, records, aside = {}, {}, {}
local ROOM, HELD_PICKS = 100, 100
-- A record handed over to be set aside goes behind those held since: of
-- many held, the claims meanwhile hand over others, and one whose
-- set-aside fails holds up none.
local LOOK_AGAIN_MS = 60000
-- A set holds its namespace's jobs only; a record that says otherwise (a
-- process of an earlier version may still add to a queue's set) is
-- never taken.
local function ours(rec)
  if has_ns == '1' then return opt(rec.namespace) == ns end
  return opt(rec.namespace) == nil
end
local function expired(rec) return opt(rec.expires_at) and rec.expires_at < now_n end
local function note(id)
  if owner == '' then return end
  if #claimed == 0 then
    redis.call('DEL', receipt)
    redis.call('RPUSH', receipt, token)
  end
  redis.call('RPUSH', receipt, id)
end
local function unclaimable(id, why, json, queue)
  aside[#aside + 1] = id
  aside[#aside + 1] = why
  aside[#aside + 1] = json
  aside[#aside + 1] = queue
end
-- The record of `id` as the claim reads it: its text (false when it is
-- gone or no string), the record, why it cannot be taken when it cannot,
-- and the length of its payload key.
local function judge(id)
  local key = K('job', id)
  local json = redis.pcall('GET', key)
  local rec, fault, length
  if type(json) == 'table' then
    json, fault = false, 'it holds a ' .. redis.call('TYPE', key).ok .. ', not a string'
  elseif json then
    rec, fault = record_fault(id, json)
  end
  if not fault and rec and ours(rec) and not expired(rec) then
    length, fault = payload_fault(id, rec)
  end
  return json, rec, fault, length
end
local function held_key(queue)
  if walk_ns then return K('queue', queue, 'held', walk_ns) end
  return K('queue', queue, 'held')
end
-- The records held for `queue` still to set aside go to the caller; one
-- that was taken meanwhile, or reads again, goes back where it belongs.
local function look_at_held(queue, held)
  for _, id in ipairs(redis.call('ZRANGE', held, 0, HELD_PICKS - 1)) do
    local json, rec, fault = judge(id)
    if not fault and not rec and redis.call('SISMEMBER', K('jobs', 'status', '0'), id) == 1 then
      fault = 'it is gone'
    end
    if fault then
      redis.call('ZADD', held, num(now_n + LOOK_AGAIN_MS), id)
      unclaimable(id, fault, json, queue)
    else
      if rec and rec.status == 'Pending' and redis.call('SISMEMBER', K('jobs', 'status', '0'), id) == 1 and
         redis.call('EXISTS', K('job', id, 'awaiting')) == 0 then
        redis.call('ZADD', pending_of(rec), 'NX', pending_score(rec.priority, tonumber(rec.scheduled_at) or now_n), id)
      end
      redis.call('ZREM', held, id)
    end
  end
end
local crowded = false
for q = 9, #ARGV do
  local pending, held = pending_key(ARGV[q], walk_ns), held_key(ARGV[q])
  local room = ROOM
  local from = '-inf'
  while #claimed < limit and room > 0 do
    local head = redis.call('ZRANGEBYSCORE', pending, from, '+inf', 'WITHSCORES', 'LIMIT', 0, 1)
    if #head == 0 then break end
    local band = math.floor(tonumber(head[2]) / PRIORITY_STEP) * PRIORITY_STEP
    local due = num(band + now_n)
    while #claimed < limit and room > 0 do
      local page = redis.call('ZRANGEBYSCORE', pending, num(band), due, 'LIMIT', 0, limit - #claimed)
      if #page == 0 then break end
      for _, id in ipairs(page) do
        if room == 0 then break end
        local key = K('job', id)
        local json, rec, fault, length = judge(id)
        if fault or not rec then
          -- Unless the cascade of an expired job before it took it.
          if redis.call('ZSCORE', pending, id) then
            redis.call('ZADD', held, now, id)
            redis.call('ZREM', pending, id)
          end
          room = room - 1
        elseif not ours(rec) then
          local score = redis.call('ZSCORE', pending, id)
          if score then
            redis.call('ZADD', pending_of(rec), score, id)
            redis.call('ZREM', pending, id)
          end
          room = room - 1
        elseif expired(rec) then
          json = set_member(json, 'status', '"Cancelled"')
          json = set_member(json, 'completed_at', now)
          json = set_member(json, 'error', '"expired before execution"')
          archive(id, rec, '0', json, '5', now)
          local own_ns = opt(rec.namespace)
          cascade(id, 'dependency cancelled', own_ns and '1' or '0', own_ns or '', now)
          room = room - 1
        elseif #claimed < limit then
          json = set_member(json, 'status', '"Running"')
          json = set_member(json, 'started_at', now)
          redis.call('SET', key, json)
          redis.call('ZREM', pending, id)
          redis.call('SMOVE', K('jobs', 'status', '0'), K('jobs', 'status', '1'), id)
          recount(id, rec, '0', '1')
          backlog(id, rec, '1')
          if owner ~= '' then
            -- A claim left over from an earlier run of the job is
            -- overwritten; its owner's set forgets the job once that
            -- owner next reads it (the claims-of-owner script). The claim
            -- has no lifetime: it lasts while the job runs under it.
            redis.call('SET', K('exec_claim', id), claim_text)
            redis.call('ZADD', K('exec_claims', 'by_time'), now, id)
            redis.call('SADD', owned, id)
          end
          note(id)
          claimed[#claimed + 1] = id
          records[#records + 1] = id
          records[#records + 1] = json
          records[#records + 1] = payload_reply(id, length)
        end
      end
    end
    from = num(band + PRIORITY_STEP)
  end
  crowded = crowded or room == 0
  look_at_held(ARGV[q], held)
end
if crowded then announce_work() end
if owner ~= '' and #claimed > 0 then redis.call('PEXPIRE', receipt, receipt_lifetime) end
return {records, aside}
)lua");

// ARGV: prefix, owner, token. The ids, records and payloads, as the claim
// answers them, of the jobs that the owner's claim with this token took and
// that still run under it; none when its receipt is of another claim (that
// call took nothing, or never ran). It only reads, so that a read whose own
// reply is lost can be made again.
const redis::Script kReceiptScript = redis::job_script(redis::payload_reply_lua() + R"lua(
local noted = redis.call('LRANGE', K('claim_receipt', ARGV[2]), 0, -1)
if noted[1] ~= ARGV[3] then return {{}, {}} end
local records = {}
for i = 2, #noted do
  local running = redis.call('SISMEMBER', K('jobs', 'status', '1'), noted[i]) == 1 and
                  claimed_as(noted[i], ARGV[2] .. ':' .. ARGV[3])
  local json = running and redis.call('GET', K('job', noted[i]))
  if json then
    records[#records + 1] = noted[i]
    records[#records + 1] = json
    records[#records + 1] = payload_reply(noted[i])
  end
end
return {records, {}}
)lua");

// The jobs of the claim, read on a connection of their own.
Result<std::vector<Job>> read_receipt(const RedisBackend& backend, const ExecutionClaim& claim,
                                      const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto reply,
                    redis::run_script(*connection, kReceiptScript, {}, {backend.prefix, claim.owner, claim.token}));
  return redis::decode_claimed(backend, *connection, reply, claim, namespace_);
}

// A claim whose connection failed after it was sent may have run on the
// server with its answer lost (CLIENT KILL drops a reply not yet written; a
// server killed after its append-only file took the claim never sends it).
// Its jobs would then stay Running under an execution claim of a live
// worker, which no sweep takes back: they are read back from the claim's
// receipt on a new connection, which may be lost as well and is then
// replaced a few times; while the server cannot be reached or is still
// loading, it is waited for, a while. Without a receipt of this call,
// nothing was claimed, and the call fails as it did.
Result<std::vector<Job>> claimed_before_failure(const RedisBackend& backend, const ExecutionClaim& claim,
                                                const std::optional<std::string>& namespace_, CoreError failure) {
  const auto give_up_at = std::chrono::steady_clock::now() + kReceiptWait;
  std::chrono::milliseconds pause = kFirstReceiptPause;
  int failed_reads = 0;
  while (true) {
    auto claimed = read_receipt(backend, claim, namespace_);
    if (claimed.ok()) {
      if (claimed->empty()) return failure;
      return claimed;
    }
    if (!claimed.error().store_unreachable() || std::chrono::steady_clock::now() >= give_up_at) return failure;
    // A connection lost at once is replaced at once, a few times.
    if (++failed_reads < kReceiptReads) continue;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestReceiptPause);
  }
}

// ARGV: prefix, id, due, the claim's text ("" for none). Any live status
// goes back to Pending; a job still waiting on dependencies keeps waiting,
// with its new place. Given a claim, only while the job runs under it
// (else 2), and the claim goes with the move.
const redis::Script kUnclaimScript = redis::job_script(R"lua(
local id, due, claim = ARGV[2], ARGV[3], ARGV[4]
if not claimed_as(id, claim) then return 2 end
local json = redis.call('GET', K('job', id))
if not json then return 0 end
if claim ~= '' then release_claim(id) end
local rec = cjson.decode(json)
back_to_pending(id, rec, json, STATUS[rec.status], due)
local debounce = debounce_of(rec)
if debounce then redis.call('ZADD', debounce, num(rec.created_at), id) end
return 1
)lua");

}  // namespace

Result<std::vector<Job>> redis_claim_batch(const RedisBackend& backend, const std::vector<std::string>& queues,
                                           std::int64_t now, const std::optional<std::string>& namespace_,
                                           std::uint64_t limit, const DispatchOrderFlags& /*order*/,
                                           const std::optional<ExecutionClaim>& claim) {
  if (limit == 0 || queues.empty()) return std::vector<Job>{};
  // Without a claim, the owner and token are empty: nothing is recorded.
  const ExecutionClaim made = claim.value_or(ExecutionClaim{});
  std::vector<std::string> args{backend.prefix,
                                std::to_string(now),
                                std::to_string(limit),
                                namespace_ ? "1" : "0",
                                namespace_.value_or(""),
                                made.owner,
                                made.token,
                                kReceiptLifetimeMs};
  args.insert(args.end(), queues.begin(), queues.end());
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  auto reply = redis::run_script(*connection, kClaimScript, {}, args);
  // Only a broken connection leaves the outcome unknown: an error reply is
  // the script's own answer.
  if (!reply.ok() && claim && connection->broken()) {
    return claimed_before_failure(backend, *claim, namespace_, std::move(reply).error());
  }
  if (!reply.ok()) return std::move(reply).error();
  return redis::decode_claimed(backend, *connection, *reply, claim, namespace_);
}

Result<std::optional<Job>> redis_claim_next(const RedisBackend& backend, const std::vector<std::string>& queues,
                                            std::int64_t now, const std::optional<std::string>& namespace_,
                                            const DispatchOrderFlags& order,
                                            const std::optional<ExecutionClaim>& claim) {
  DROVEK_TRY_ASSIGN(auto claimed, redis_claim_batch(backend, queues, now, namespace_, 1, order, claim));
  if (claimed.empty()) return std::optional<Job>{};
  return std::optional<Job>(std::move(claimed.front()));
}

Status redis_unclaim_job(const RedisBackend& backend, const std::string& job_id, std::int64_t due,
                        const std::optional<ExecutionClaim>& claim) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto reply,
                    redis::run_script(*connection, kUnclaimScript, {},
                                      {backend.prefix, job_id, std::to_string(due),
                                       redis::claim_text(claim)}));
  DROVEK_TRY_ASSIGN(const std::int64_t moved, redis::integer(reply));
  if (moved == 2) return CoreError{ErrorKind::JobTakenBack, job_id};
  if (moved == 0) return CoreError{ErrorKind::JobNotFound, job_id};
  return {};
}

}  // namespace drovek
