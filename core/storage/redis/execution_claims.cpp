#include "core/storage/redis/execution_claims.hpp"

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/job_lua.hpp"
#include "core/storage/redis/job_reads.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/time.hpp"

namespace drovek {

namespace {

// Claims the purge reads per script.
constexpr std::string_view kPurgeStep = "500";

// ARGV: prefix, the claim's owner, its text, now, then the job ids in the
// order of their claims. A claim, its index entry and its place among its
// owner's are written together. A claim has no lifetime of its own: it
// lasts as long as its job runs under it, however long that is.
const redis::Script kClaimScript = redis::job_script(R"lua(
local owner, claim, now = ARGV[2], ARGV[3], ARGV[4]
local made = {}
for i = 5, #ARGV do
  local id = ARGV[i]
  if redis.call('SET', K('exec_claim', id), claim, 'NX') then
    redis.call('ZADD', K('exec_claims', 'by_time'), now, id)
    redis.call('SADD', K('exec_claims', 'owner', owner), id)
    made[#made + 1] = 1
  else
    made[#made + 1] = 0
  end
end
return made
)lua");

// ARGV: prefix, job id.
const redis::Script kReleaseScript = redis::job_script(R"lua(
release_claim(ARGV[2])
return 1
)lua");

// ARGV: prefix, cutoff, the score the step starts at, how many claims
// kept at that score earlier steps read, the step's size. Claims made at
// or before the cutoff go, as every purge of a Redis index by age takes
// its cutoff, but for those of running jobs, which stay in the index: the
// step skips those an earlier step kept at its first score, and answers
// the count purged, its last score, the claims kept at that score (those
// it skipped included) and 1 once the index holds no more. The claim keys
// are built here from the index's members, so that a claim made between a
// read and the deletes cannot be deleted with them. A kept claim loses the
// lifetime an earlier version gave every claim, which would otherwise end
// it under its job a day after it was made, however alive its worker.
const redis::Script kPurgeScript = redis::job_script(R"lua(
local cutoff, last, kept, step = ARGV[2], ARGV[3], tonumber(ARGV[4]), tonumber(ARGV[5])
local page = redis.call('ZRANGEBYSCORE', K('exec_claims', 'by_time'), last, cutoff, 'WITHSCORES', 'LIMIT', kept, step)
local purged = 0
for i = 1, #page, 2 do
  local id, score = page[i], page[i + 1]
  if score ~= last then last, kept = score, 0 end
  if redis.call('SISMEMBER', K('jobs', 'status', '1'), id) == 0 then
    release_claim(id)
    purged = purged + 1
  else
    redis.call('PERSIST', K('exec_claim', id))
    kept = kept + 1
  end
end
return {purged, last, kept, #page < 2 * step and 1 or 0}
)lua");

}  // namespace

std::string redis::claim_text(const ExecutionClaim& claim) { return claim.owner + ":" + claim.token; }

std::string redis::claim_text(const std::optional<ExecutionClaim>& claim) {
  return claim ? claim_text(*claim) : std::string();
}

ExecutionClaim redis::claim_of_text(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return {text, ""};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

Result<bool> redis_claim_execution(const RedisBackend& backend, const std::string& job_id,
                                   const ExecutionClaim& claim) {
  DROVEK_TRY_ASSIGN(const auto made, redis_claim_executions(backend, {job_id}, claim));
  return made.front();
}

Result<std::vector<bool>> redis_claim_executions(const RedisBackend& backend, const std::vector<std::string>& job_ids,
                                                 const ExecutionClaim& claim) {
  if (job_ids.empty()) return std::vector<bool>{};
  std::vector<std::string> args{backend.prefix, claim.owner, redis::claim_text(claim), std::to_string(now_ms())};
  args.insert(args.end(), job_ids.begin(), job_ids.end());
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto reply, redis::run_script(*connection, kClaimScript, {}, args));
  if (reply.kind != redis::Reply::Kind::Array || reply.elements.size() != job_ids.size()) {
    return CoreError::redis("unexpected reply type: expected one answer per claim");
  }
  std::vector<bool> made;
  made.reserve(job_ids.size());
  for (const redis::Reply& answer : reply.elements) made.push_back(answer.integer == 1);
  return made;
}

Status redis_release_execution_claim(const RedisBackend& backend, const std::string& job_id,
                                     const std::optional<std::string>& namespace_) {
  if (namespace_) {
    DROVEK_TRY_ASSIGN(const auto job, redis_get_job(backend, job_id, namespace_));
    if (!job) return {};
  }
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY(redis::run_script(*connection, kReleaseScript, {}, {backend.prefix, job_id}));
  return {};
}

Result<std::uint64_t> redis_purge_execution_claims(const RedisBackend& backend, std::int64_t cutoff) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  std::string last = "-inf";
  std::string kept = "0";
  std::uint64_t purged = 0;
  for (;;) {
    DROVEK_TRY_ASSIGN(const auto reply,
                      redis::run_script(*connection, kPurgeScript, {},
                                        {backend.prefix, std::to_string(cutoff), last, kept, std::string(kPurgeStep)}));
    if (reply.kind != redis::Reply::Kind::Array || reply.elements.size() != 4) {
      return CoreError::redis("unexpected reply type: expected a purge step's count and where it stopped");
    }
    DROVEK_TRY_ASSIGN(const std::int64_t step_purged, redis::integer(reply.elements[0]));
    DROVEK_TRY_ASSIGN(const auto step_last, redis::optional_text(reply.elements[1]));
    DROVEK_TRY_ASSIGN(const std::int64_t step_kept, redis::integer(reply.elements[2]));
    DROVEK_TRY_ASSIGN(const std::int64_t done, redis::integer(reply.elements[3]));
    purged += static_cast<std::uint64_t>(step_purged);
    if (done == 1 || !step_last) return purged;
    last = *step_last;
    kept = std::to_string(step_kept);
  }
}

}  // namespace drovek
