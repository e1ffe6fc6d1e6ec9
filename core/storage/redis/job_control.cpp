/*
 * Changes the state of one job at a time through Lua scripts that run on the Redis server, so a
 * script's checks and the writes they guard happen with no other client's command in between. Each
 * function passes its values in the ARGV order its script reads, the key prefix first because the
 * shared Lua helpers build their keys from it, and turns the integer reply into a bool or an
 * error. Cancelling archives the job and its Pending dependents, a cancel request only marks a job
 * that goes on running, and requeueing returns a job to Pending and releases its claim.
 */
#include "core/storage/redis/job_control.hpp"

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/execution_claims.hpp"
#include "core/storage/redis/job_lua.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/time.hpp"

namespace drovek {

namespace {

// ARGV of each: prefix, id, then as listed.

// has namespace, namespace, now.
const redis::Script kCancelScript = redis::job_script(R"lua(
local id, has_ns, ns, now = ARGV[2], ARGV[3], ARGV[4], ARGV[5]
if redis.call('SISMEMBER', K('jobs', 'status', '0'), id) == 0 then return 0 end
local json = redis.call('GET', K('job', id))
if not json then return 0 end
local rec = cjson.decode(json)
if not in_namespace(rec, has_ns, ns) then return 0 end
json = set_member(json, 'status', '"Cancelled"')
json = set_member(json, 'completed_at', now)
archive(id, rec, '0', json, '5', now)
cascade(id, 'dependency cancelled', has_ns, ns, now)
return 1
)lua");

// has namespace, namespace.
const redis::Script kRequestCancelScript = redis::job_script(R"lua(
local id, has_ns, ns = ARGV[2], ARGV[3], ARGV[4]
if redis.call('SISMEMBER', K('jobs', 'status', '1'), id) == 0 then return 0 end
local json = redis.call('GET', K('job', id))
if not json or not in_namespace(cjson.decode(json), has_ns, ns) then return 0 end
redis.call('SET', K('job', id), set_member(json, 'cancel_requested', 'true'))
redis.call('SADD', K('jobs', 'cancel_requested'), id)
return 1
)lua");

// has namespace, namespace, progress, the text of the claim the report is
// made under ("" for none). 0: no such job; 2: the job no longer runs
// under the claim.
const redis::Script kProgressScript = redis::job_script(R"lua(
local id, has_ns, ns, claim = ARGV[2], ARGV[3], ARGV[4], ARGV[6]
local json = redis.call('GET', K('job', id))
if not json or not in_namespace(cjson.decode(json), has_ns, ns) then return 0 end
if claim ~= '' and (not claimed_as(id, claim) or
                    redis.call('SISMEMBER', K('jobs', 'status', '1'), id) == 0) then
  return 2
end
redis.call('SET', K('job', id), set_member(json, 'progress', ARGV[5]))
return 1
)lua");

// due.
const redis::Script kRequeueScript = redis::job_script(R"lua(
local id, due = ARGV[2], ARGV[3]
if redis.call('SISMEMBER', K('jobs', 'status', '1'), id) == 0 then return 0 end
local json = redis.call('GET', K('job', id))
if not json then return 0 end
local rec = cjson.decode(json)
back_to_pending(id, rec, set_member(json, 'cancel_requested', 'false'), '1', due)
redis.call('SREM', K('jobs', 'cancel_requested'), id)
release_claim(id)
return 1
)lua");

// Serves the scripts that answer 0 or 1. The key list stays empty because the scripts build their
// key names from the prefix in `args`. A failed connection is returned as the error, before any
// script is sent.
Result<bool> run(const RedisBackend& backend, const redis::Script& script, std::vector<std::string> args) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  return redis::run_script_flag(*connection, script, {}, args);
}

}  // namespace

// The script archives the job first and cascades second; that order works because archiving
// deletes the record and its wait hash but leaves the set of dependents, which the cascade walks.
// Dependents reached through others are cancelled too, with an error such as "dependency
// cancelled: a1" for job a1, while the job itself gets no error text. With a namespace given,
// dependents in other namespaces are walked through but left as they are.
Result<bool> redis_cancel_job(const RedisBackend& backend, const std::string& job_id,
                              const std::optional<std::string>& namespace_) {
  // An absent namespace travels as the pair "0" and "", which keeps it apart from a namespace that
  // is the empty string ("1" and ""). The time is read once here, so the job and its cascaded
  // dependents share one completion time and archive score.
  return run(backend, kCancelScript,
             {backend.prefix, job_id, namespace_ ? "1" : "0", namespace_.value_or(""), std::to_string(now_ms())});
}

// The job keeps its Running status and its claim. The request is stored twice, in the record and
// in the cancel_requested set, and both have to be kept in step. Asking again while the job runs
// changes nothing and still gives true.
Result<bool> redis_request_cancel(const RedisBackend& backend, const std::string& job_id,
                                  const std::optional<std::string>& namespace_) {
  return run(backend, kRequestCancelScript,
             {backend.prefix, job_id, namespace_ ? "1" : "0", namespace_.value_or("")});
}

// Without a claim the script tests neither status nor claim, so a Pending job's progress can be
// set as well. An archived job has no live record and gives JobNotFound, even when a claim is
// passed, since the script looks for the record first.
Status redis_update_progress(const RedisBackend& backend, const std::string& job_id, std::int32_t progress,
                             const std::optional<std::string>& namespace_, const std::optional<ExecutionClaim>& claim) {
  // Both ends are allowed: 0 and 100 pass, -1 and 101 are refused before a connection is opened.
  // The script writes the number into the record's JSON as it comes and has no range check of its
  // own.
  if (progress < 0 || progress > 100) return CoreError::invalid_input("progress must be between 0 and 100");
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  // The reply has three outcomes, so it is read as an integer here and not through `run`, which
  // yields only a bool.
  DROVEK_TRY_ASSIGN(const auto reply,
                    redis::run_script(*connection, kProgressScript, {},
                                      {backend.prefix, job_id, namespace_ ? "1" : "0", namespace_.value_or(""),
                                       std::to_string(progress), redis::claim_text(claim)}));
  DROVEK_TRY_ASSIGN(const std::int64_t updated, redis::integer(reply));
  // Here the record still exists but the job is not Running or its claim text differs, so the
  // caller learns that it lost the job and not that the job is gone.
  if (updated == 2) return CoreError{ErrorKind::JobTakenBack, job_id};
  if (updated == 0) return CoreError{ErrorKind::JobNotFound, job_id};
  return {};
}

// Clears the cancel request in the record and in the set, so the next run does not start out
// already asked to stop. `due` becomes the scheduled time and part of the pending score: priority
// 500 and due 1000 give (1000 - 500) * 10000000000000 + 1000 = 5000000000001000, and a higher
// priority gives a lower score. A job that still has a wait hash gets only its score updated there
// and does not join the pending set yet. There is no namespace check.
Result<bool> redis_requeue_job(const RedisBackend& backend, const std::string& job_id, std::int64_t due) {
  return run(backend, kRequeueScript, {backend.prefix, job_id, std::to_string(due)});
}

}  // namespace drovek
