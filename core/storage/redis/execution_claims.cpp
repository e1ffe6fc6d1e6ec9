#include "core/storage/redis/execution_claims.hpp"

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/job_lua.hpp"
#include "core/storage/redis/job_reads.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/time.hpp"

namespace drovek {

namespace {

// A claim outlives a crashed run by a day at most, whatever purges miss.
constexpr const char* kClaimLifetimeMs = "86400000";

// ARGV: prefix, the claim's owner, its text, now, lifetime, then the job
// ids in the order of their claims. A claim, its index entry and its place
// among its owner's are written together.
const redis::Script& claim_script() {
  static const redis::Script script = redis::job_script(R"lua(
local owner, claim, now, lifetime = ARGV[2], ARGV[3], ARGV[4], ARGV[5]
local made = {}
for i = 6, #ARGV do
  local id = ARGV[i]
  if redis.call('SET', K('exec_claim', id), claim, 'NX', 'PX', lifetime) then
    redis.call('ZADD', K('exec_claims', 'by_time'), now, id)
    redis.call('SADD', K('exec_claims', 'owner', owner), id)
    made[#made + 1] = 1
  else
    made[#made + 1] = 0
  end
end
return made
)lua");
  return script;
}

// ARGV: prefix, job id.
const redis::Script& release_script() {
  static const redis::Script script = redis::job_script(R"lua(
release_claim(ARGV[2])
return 1
)lua");
  return script;
}

// ARGV: prefix, cutoff. Claims made at or before the cutoff go, as every
// purge of a Redis index by age takes its cutoff. The claim keys are built
// here from the index's members, so that a claim made between a read and
// the deletes cannot be deleted with them.
const redis::Script& purge_script() {
  static const redis::Script script = redis::job_script(R"lua(
local purged = 0
for _, id in ipairs(redis.call('ZRANGEBYSCORE', K('exec_claims', 'by_time'), '-inf', ARGV[2])) do
  if redis.call('SISMEMBER', K('jobs', 'status', '1'), id) == 0 then
    release_claim(id)
    purged = purged + 1
  end
end
return purged
)lua");
  return script;
}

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
  std::vector<std::string> args{backend.prefix, claim.owner, redis::claim_text(claim), std::to_string(now_ms()),
                                kClaimLifetimeMs};
  args.insert(args.end(), job_ids.begin(), job_ids.end());
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto reply, redis::run_script(*connection, claim_script(), {}, args));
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
  DROVEK_TRY(redis::run_script(*connection, release_script(), {}, {backend.prefix, job_id}));
  return {};
}

Result<std::uint64_t> redis_purge_execution_claims(const RedisBackend& backend, std::int64_t cutoff) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto reply,
                    redis::run_script(*connection, purge_script(), {}, {backend.prefix, std::to_string(cutoff)}));
  DROVEK_TRY_ASSIGN(const std::int64_t purged, redis::integer(reply));
  return static_cast<std::uint64_t>(purged);
}

}  // namespace drovek
