#include "core/storage/redis/job_claim.hpp"

#include <algorithm>

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/job_lua.hpp"
#include "core/storage/redis/replies.hpp"

namespace drovek {

namespace {

// An execution claim outlives a crashed run by a day at most.
constexpr const char* kClaimLifetimeMs = "86400000";

// ARGV: prefix, now, limit, has namespace ("1"/"0"), namespace, execution
// owner ("" for none), claim lifetime, then per queue its name and "1" when
// it dispatches newest first. Per queue, the walk takes the first band
// (priority) with a member, reads only that band's due scores, from the
// latest down when newest first, then jumps to the next band; members of
// other namespaces are stepped over. Answers the claimed records.
const redis::Script& claim_script() {
  static const redis::Script script = redis::job_script(R"lua(
local now = ARGV[2]
local now_n = tonumber(now)
local limit = tonumber(ARGV[3])
local has_ns, ns, owner, lifetime = ARGV[4], ARGV[5], ARGV[6], ARGV[7]
local claimed = {}
local function ours(rec)
  if has_ns == '1' then return opt(rec.namespace) == ns end
  return opt(rec.namespace) == nil
end
for q = 8, #ARGV, 2 do
  local pending = K('queue', ARGV[q], 'pending')
  local newest_first = ARGV[q + 1] == '1'
  local from = '-inf'
  while #claimed < limit do
    local head = redis.call('ZRANGEBYSCORE', pending, from, '+inf', 'WITHSCORES', 'LIMIT', 0, 1)
    if #head == 0 then break end
    local band = math.floor(tonumber(head[2]) / PRIORITY_STEP) * PRIORITY_STEP
    local due = num(band + now_n)
    local skipped = 0
    while #claimed < limit do
      local page
      if newest_first then
        page = redis.call('ZREVRANGEBYSCORE', pending, due, num(band), 'LIMIT', skipped, limit - #claimed)
      else
        page = redis.call('ZRANGEBYSCORE', pending, num(band), due, 'LIMIT', skipped, limit - #claimed)
      end
      if #page == 0 then break end
      for _, id in ipairs(page) do
        local json = redis.call('GET', K('job', id))
        local rec = json and cjson.decode(json)
        if not rec or not ours(rec) then
          if redis.call('ZSCORE', pending, id) then skipped = skipped + 1 end
        elseif opt(rec.expires_at) and rec.expires_at < now_n then
          json = set_member(json, 'status', '"Cancelled"')
          json = set_member(json, 'completed_at', now)
          json = set_member(json, 'error', '"expired before execution"')
          archive(id, rec, '0', json, '5', now)
          local own_ns = opt(rec.namespace)
          cascade(id, 'dependency cancelled', own_ns and '1' or '0', own_ns or '', now)
        elseif #claimed < limit then
          json = set_member(json, 'status', '"Running"')
          json = set_member(json, 'started_at', now)
          redis.call('SET', K('job', id), json)
          redis.call('ZREM', pending, id)
          redis.call('SMOVE', K('jobs', 'status', '0'), K('jobs', 'status', '1'), id)
          if owner ~= '' then
            redis.call('SET', K('exec_claim', id), owner .. ':' .. now, 'PX', lifetime)
            redis.call('ZADD', K('exec_claims', 'by_time'), now, id)
          end
          claimed[#claimed + 1] = json
        end
      end
    end
    from = num(band + PRIORITY_STEP)
  end
end
return claimed
)lua");
  return script;
}

// ARGV: prefix, id, due. Any live status goes back to Pending; a job still
// waiting on dependencies keeps waiting, with its new place.
const redis::Script& unclaim_script() {
  static const redis::Script script = redis::job_script(R"lua(
local id, due = ARGV[2], ARGV[3]
local json = redis.call('GET', K('job', id))
if not json then return 0 end
local rec = cjson.decode(json)
back_to_pending(id, rec, json, STATUS[rec.status], due)
local debounce = debounce_of(rec)
if debounce then redis.call('ZADD', debounce, num(rec.created_at), id) end
return 1
)lua");
  return script;
}

}  // namespace

Result<std::vector<Job>> redis_claim_batch(const RedisBackend& backend, const std::vector<std::string>& queues,
                                           std::int64_t now, const std::optional<std::string>& namespace_,
                                           std::uint64_t limit, const DispatchOrderFlags& order,
                                           const std::optional<std::string>& execution_owner) {
  if (limit == 0 || queues.empty()) return std::vector<Job>{};
  std::vector<std::string> args{backend.prefix,
                                std::to_string(now),
                                std::to_string(limit),
                                namespace_ ? "1" : "0",
                                namespace_.value_or(""),
                                execution_owner.value_or(""),
                                kClaimLifetimeMs};
  for (const std::string& queue : queues) {
    args.push_back(queue);
    args.push_back(dispatches_newest_first(order, queue) ? "1" : "0");
  }
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto reply, redis::run_script(*connection, claim_script(), {}, args));
  if (reply.kind != redis::Reply::Kind::Array) return CoreError::redis("unexpected reply type: expected an array");
  std::vector<Job> claimed;
  claimed.reserve(reply.elements.size());
  for (const redis::Reply& record : reply.elements) {
    DROVEK_TRY_ASSIGN(auto job, redis::decode_job(record));
    if (!job) return CoreError::redis("unexpected reply type: expected a job record");
    claimed.push_back(std::move(*job));
  }
  return claimed;
}

Result<std::optional<Job>> redis_claim_next(const RedisBackend& backend, const std::vector<std::string>& queues,
                                            std::int64_t now, const std::optional<std::string>& namespace_,
                                            const DispatchOrderFlags& order,
                                            const std::optional<std::string>& execution_owner) {
  DROVEK_TRY_ASSIGN(auto claimed, redis_claim_batch(backend, queues, now, namespace_, 1, order, execution_owner));
  if (claimed.empty()) return std::optional<Job>{};
  return std::optional<Job>(std::move(claimed.front()));
}

Status redis_unclaim_job(const RedisBackend& backend, const std::string& job_id, std::int64_t due) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const bool moved, redis::run_script_flag(*connection, unclaim_script(), {},
                                                             {backend.prefix, job_id, std::to_string(due)}));
  if (!moved) return CoreError{ErrorKind::JobNotFound, job_id};
  return {};
}

}  // namespace drovek
