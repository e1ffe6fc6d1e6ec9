#include "core/storage/redis/execution_claims.hpp"

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/job_reads.hpp"
#include "core/storage/redis/key_names.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/script.hpp"
#include "core/time.hpp"

namespace drovek {

namespace {

// A claim outlives a crashed run by a day at most, whatever purges miss.
constexpr const char* kClaimLifetimeMs = "86400000";

// KEYS[1] the index, KEYS[2..] the claims; ARGV: the claim's text, now, the
// job ids in the order of their claims. A claim and its index entry are
// written together.
const redis::Script& claim_script() {
  static const redis::Script script(R"lua(
local made = {}
for i = 2, #KEYS do
  if redis.call('SET', KEYS[i], ARGV[1], 'NX', 'PX', ARGV[3]) then
    redis.call('ZADD', KEYS[1], ARGV[2], ARGV[i + 2])
    made[#made + 1] = 1
  else
    made[#made + 1] = 0
  end
end
return made
)lua");
  return script;
}

// KEYS[1] the claim, KEYS[2] the index; ARGV: job id, expected owner, new
// owner, now, lifetime. The owner is the claim's text before its last ":".
const redis::Script& reclaim_script() {
  static const redis::Script script(R"lua(
local claim = redis.call('GET', KEYS[1])
if not claim then return 0 end
local owner = string.match(claim, '^(.*):[^:]*$') or claim
if owner ~= ARGV[2] then return 0 end
redis.call('SET', KEYS[1], ARGV[3] .. ':' .. ARGV[4], 'PX', ARGV[5])
redis.call('ZADD', KEYS[2], ARGV[4], ARGV[1])
return 1
)lua");
  return script;
}

// KEYS[1] the index, KEYS[2] the Running jobs; ARGV: cutoff, the claim
// keys' common start. Claims made at or before the cutoff go, as every
// purge of a Redis index by age takes its cutoff. The claim keys are built
// here from the index's members (one server, no cluster slots to declare),
// so that a claim made between a read and the deletes cannot be deleted
// with them.
const redis::Script& purge_script() {
  static const redis::Script script(redis::names_lua() + R"lua(
local purged = 0
for _, id in ipairs(redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', ARGV[1])) do
  if redis.call('SISMEMBER', KEYS[2], id) == 0 then
    redis.call('DEL', ARGV[2] .. N(id))
    redis.call('ZREM', KEYS[1], id)
    purged = purged + 1
  end
end
return purged
)lua");
  return script;
}

}  // namespace

Result<bool> redis_claim_execution(const RedisBackend& backend, const std::string& job_id,
                                   const std::string& worker_id) {
  DROVEK_TRY_ASSIGN(const auto made, redis_claim_executions(backend, {job_id}, worker_id));
  return made.front();
}

Result<std::vector<bool>> redis_claim_executions(const RedisBackend& backend, const std::vector<std::string>& job_ids,
                                                 const std::string& worker_id) {
  if (job_ids.empty()) return std::vector<bool>{};
  const std::string now = std::to_string(now_ms());
  std::vector<std::string> keys{redis_key(backend, {"exec_claims", "by_time"})};
  std::vector<std::string> args{worker_id + ":" + now, now, kClaimLifetimeMs};
  for (const std::string& job_id : job_ids) {
    keys.push_back(redis_key(backend, {"exec_claim", job_id}));
    args.push_back(job_id);
  }
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto reply, redis::run_script(*connection, claim_script(), keys, args));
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
  DROVEK_TRY(connection->pipeline({
      {"MULTI"},
      {"DEL", redis_key(backend, {"exec_claim", job_id})},
      {"ZREM", redis_key(backend, {"exec_claims", "by_time"}), job_id},
      {"EXEC"},
  }));
  return {};
}

Result<bool> redis_reclaim_execution(const RedisBackend& backend, const std::string& job_id,
                                     const std::string& expected_worker, const std::string& new_worker) {
  const std::int64_t now = now_ms();
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  return redis::run_script_flag(
      *connection, reclaim_script(),
      {redis_key(backend, {"exec_claim", job_id}), redis_key(backend, {"exec_claims", "by_time"})},
      {job_id, expected_worker, new_worker, std::to_string(now), kClaimLifetimeMs});
}

Result<std::uint64_t> redis_purge_execution_claims(const RedisBackend& backend, std::int64_t cutoff) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto reply,
                    redis::run_script(*connection, purge_script(),
                                      {redis_key(backend, {"exec_claims", "by_time"}),
                                       redis::status_set_key(backend, JobStatus::Running)},
                                      {std::to_string(cutoff), redis_key(backend, {"exec_claim", ""})}));
  DROVEK_TRY_ASSIGN(const std::int64_t purged, redis::integer(reply));
  return static_cast<std::uint64_t>(purged);
}

}  // namespace drovek
