#include "core/storage/redis/job_sweeps.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/execution_claims.hpp"
#include "core/storage/redis/job_batch.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/job_lua.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/set_aside.hpp"
#include "core/time.hpp"

namespace drovek {

namespace {

// Members finished per script: a long sweep leaves the server to other
// clients between chunks.
constexpr std::size_t kChunk = 500;

// ARGV: prefix, now, the error, whether to test the expiry ("1"), has
// namespace, namespace, then the ids. The expiry test keeps to the
// namespace, or without one to jobs that have none. A record the job
// scripts cannot edit is passed by, as a claim that meets it sets it aside
// (redis/set_aside.hpp). Answers the count.
const redis::Script kFinishPendingScript = redis::job_script(redis::record_checks_lua() + R"lua(
local now, err, expiry, has_ns, ns = ARGV[2], json_text(ARGV[3]), ARGV[4] == '1', ARGV[5], ARGV[6]
local now_n = tonumber(now)
local finished = 0
for i = 7, #ARGV do
  local id = ARGV[i]
  local json = redis.call('SISMEMBER', K('jobs', 'status', '0'), id) == 1 and redis.pcall('GET', K('job', id))
  local rec = type(json) == 'string' and record_fault(id, json) or nil
  if rec and expiry then
    local own = opt(rec.namespace)
    local ours = (has_ns == '1' and own == ns) or (has_ns ~= '1' and own == nil)
    if not ours or not opt(rec.expires_at) or rec.expires_at >= now_n then rec = nil end
  end
  if rec then
    json = set_member(json, 'status', '"Cancelled"')
    json = set_member(json, 'completed_at', now)
    json = set_member(json, 'error', err)
    archive(id, rec, '0', json, '5', now)
    local own_ns = opt(rec.namespace)
    cascade(id, 'dependency cancelled', own_ns and '1' or '0', own_ns or '', now)
    finished = finished + 1
  end
end
return finished
)lua");

// Finishes the Pending jobs among the ids that `read` answers.
Result<std::uint64_t> finish_pending(const RedisBackend& backend, const redis::Command& read, std::int64_t now,
                                     const std::string& error, bool expiry,
                                     const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto reply, connection->command(read));
  DROVEK_TRY_ASSIGN(const auto ids, redis::texts(reply));
  std::uint64_t finished = 0;
  for (std::size_t start = 0; start < ids.size(); start += kChunk) {
    std::vector<std::string> args{backend.prefix, std::to_string(now), error, expiry ? "1" : "0",
                                  namespace_ ? "1" : "0", namespace_.value_or("")};
    const auto end = ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + kChunk));
    args.insert(args.end(), ids.begin() + static_cast<std::ptrdiff_t>(start), end);
    DROVEK_TRY_ASSIGN(const auto count, redis::run_script(*connection, kFinishPendingScript, {}, args));
    DROVEK_TRY_ASSIGN(const std::int64_t moved, redis::integer(count));
    finished += static_cast<std::uint64_t>(moved);
  }
  return finished;
}

// ARGV: prefix, owner. The Running jobs the owner's claims name, from its
// set of them, each as its id, its claim's text, when the claim was made
// and its record (without payload or result, which live under keys of their
// own); a member whose claim has gone or passed to another owner (a process
// of an earlier version releases claims without its set) leaves the set.
const redis::Script kClaimsOfOwnerScript = redis::job_script(R"lua(
local owner = ARGV[2]
local set = K('exec_claims', 'owner', owner)
local found = {}
for _, id in ipairs(redis.call('SMEMBERS', set)) do
  local claim = redis.call('GET', K('exec_claim', id))
  if not claim or claim_owner(claim) ~= owner then
    redis.call('SREM', set, id)
  elseif redis.call('SISMEMBER', K('jobs', 'status', '1'), id) == 1 then
    -- A key of another type is no record; the job reads as gone.
    local record = redis.pcall('GET', K('job', id))
    if type(record) == 'string' then
      found[#found + 1] = id
      found[#found + 1] = claim
      found[#found + 1] = redis.call('ZSCORE', K('exec_claims', 'by_time'), id) or '0'
      found[#found + 1] = record
    end
  end
end
return found
)lua");

// A Running job with its execution claim, when it has one.
struct RunningJob {
  Job job;
  std::optional<ExecutionClaim> claim;
};

// A claim's time as its index scores it (ms), 0 when it has none.
std::int64_t claim_time(const std::optional<std::string>& score) {
  return score ? static_cast<std::int64_t>(std::stod(*score)) : 0;
}

// The Running jobs of the namespace (or of none), each read with its claim
// in one round trip; their records only, as most are passed over.
Result<std::vector<RunningJob>> running_jobs(redis::Connection& connection, const RedisBackend& backend,
                                             const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(const auto reply,
                    connection.command({"SMEMBERS", redis::status_set_key(backend, JobStatus::Running)}));
  DROVEK_TRY_ASSIGN(const auto ids, redis::texts(reply));
  std::vector<redis::Command> reads;
  reads.reserve(ids.size() * 2);
  for (const std::string& id : ids) {
    reads.push_back({"GET", redis::job_key(backend, id)});
    reads.push_back({"GET", redis_key(backend, {"exec_claim", id})});
  }
  if (reads.empty()) return std::vector<RunningJob>{};
  DROVEK_TRY_ASSIGN(const auto replies, connection.pipeline(reads));
  std::vector<RunningJob> running;
  for (std::size_t i = 0; i + 1 < replies.size(); i += 2) {
    auto job = redis::readable_job(replies[i], reads[i][1]);
    // Gone or moved on between the reads.
    if (!job || job->status != JobStatus::Running || job->namespace_ != namespace_) continue;
    DROVEK_TRY_ASSIGN(const auto text, redis::optional_text(replies[i + 1]));
    running.push_back({std::move(*job), text ? std::optional(redis::claim_of_text(*text)) : std::nullopt});
  }
  return running;
}

}  // namespace

Result<std::uint64_t> redis_expire_pending_jobs(const RedisBackend& backend, std::int64_t now,
                                                const std::optional<std::string>& namespace_) {
  // Only jobs whose expiry has passed are read: expires_at < now.
  return finish_pending(backend, {"ZRANGEBYSCORE", redis::expiring_key(backend), "-inf", redis::exclusive_bound(now)},
                        now, "expired", true, namespace_);
}

Result<std::uint64_t> redis_revoke_task(const RedisBackend& backend, const std::string& task_name) {
  return finish_pending(backend, {"SMEMBERS", redis::by_task_key(backend, task_name)}, now_ms(), "revoked", false,
                        std::nullopt);
}

Result<std::uint64_t> redis_purge_queue(const RedisBackend& backend, const std::string& queue) {
  return finish_pending(backend, {"SMEMBERS", redis::by_queue_key(backend, queue)}, now_ms(), "purged", false,
                        std::nullopt);
}

Result<std::vector<ClaimedJob>> redis_list_running_jobs(const RedisBackend& backend, std::int64_t now,
                                                        const std::vector<std::string>& live_workers,
                                                        const std::optional<std::string>& namespace_) {
  const std::unordered_set<std::string> live(live_workers.begin(), live_workers.end());
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(auto running, running_jobs(*connection, backend, namespace_));
  std::vector<Job> timed_out;
  std::vector<RunningJob*> entries;
  for (RunningJob& entry : running) {
    const Job& job = entry.job;
    if (!job.started_at || job.timeout_ms <= 0 || sat_add(*job.started_at, job.timeout_ms) >= now) continue;
    if (entry.claim && live.contains(entry.claim->owner)) continue;
    timed_out.push_back(std::move(entry.job));
    entries.push_back(&entry);
  }
  DROVEK_TRY(redis::load_bytes(*connection, backend, timed_out));
  std::vector<ClaimedJob> found;
  found.reserve(timed_out.size());
  for (std::size_t i = 0; i < timed_out.size(); ++i) {
    ExecutionClaim held = entries[i]->claim.value_or(ExecutionClaim{});
    found.push_back({std::move(timed_out[i]), std::move(held.owner), std::move(held.token)});
  }
  return found;
}

Result<std::vector<ClaimedJob>> redis_find_unclaimed_running_jobs(const RedisBackend& backend,
                                                                  const std::vector<std::string>& live_workers,
                                                                  std::int64_t unclaimed_before,
                                                                  const std::optional<std::string>& namespace_) {
  const std::unordered_set<std::string> live(live_workers.begin(), live_workers.end());
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(auto running, running_jobs(*connection, backend, namespace_));
  std::vector<ClaimedJob> found;
  for (RunningJob& entry : running) {
    if (entry.claim && !live.empty() && !live.contains(entry.claim->owner)) {
      found.push_back({std::move(entry.job), entry.claim->owner, entry.claim->token});
    }
  }
  for (RunningJob& entry : running) {
    if (!entry.claim && entry.job.started_at && *entry.job.started_at < unclaimed_before) {
      found.push_back({std::move(entry.job), std::string()});
    }
  }
  std::vector<Job> jobs;
  jobs.reserve(found.size());
  for (ClaimedJob& claimed : found) jobs.push_back(std::move(claimed.job));
  DROVEK_TRY(redis::load_bytes(*connection, backend, jobs));
  for (std::size_t i = 0; i < found.size(); ++i) found[i].job = std::move(jobs[i]);
  return found;
}

Result<std::vector<ClaimedJob>> redis_list_running_jobs_claimed_by(const RedisBackend& backend,
                                                                   const std::string& owner,
                                                                   const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(auto running, running_jobs(*connection, backend, namespace_));
  std::vector<Job> jobs;
  std::vector<std::string> tokens;
  std::vector<redis::Command> times;
  for (RunningJob& entry : running) {
    if (!entry.claim || entry.claim->owner != owner) continue;
    times.push_back({"ZSCORE", redis_key(backend, {"exec_claims", "by_time"}), entry.job.id});
    jobs.push_back(std::move(entry.job));
    tokens.push_back(std::move(entry.claim->token));
  }
  if (jobs.empty()) return std::vector<ClaimedJob>{};
  DROVEK_TRY_ASSIGN(const auto scores, connection->pipeline(times));
  DROVEK_TRY(redis::load_bytes(*connection, backend, jobs));
  std::vector<ClaimedJob> claimed;
  claimed.reserve(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    DROVEK_TRY_ASSIGN(const auto score, redis::optional_text(scores[i]));
    claimed.push_back({std::move(jobs[i]), owner, std::move(tokens[i]), claim_time(score)});
  }
  return claimed;
}

Result<std::vector<ClaimedJob>> redis_list_held_claims(const RedisBackend& backend, const std::string& owner,
                                                       const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto reply,
                    redis::run_script(*connection, kClaimsOfOwnerScript, {}, {backend.prefix, owner}));
  DROVEK_TRY_ASSIGN(const auto fields, redis::texts(reply));
  std::vector<ClaimedJob> claimed;
  for (std::size_t i = 0; i + 3 < fields.size(); i += 4) {
    std::optional<Job> job = redis::readable_job(reply.elements[i + 3], redis::job_key(backend, fields[i]));
    // Of another namespace, or a record at odds with its status set.
    if (!job || job->status != JobStatus::Running || job->namespace_ != namespace_) continue;
    claimed.push_back({std::move(*job), owner, redis::claim_of_text(fields[i + 1]).token, claim_time(fields[i + 2])});
  }
  return claimed;
}

}  // namespace drovek
