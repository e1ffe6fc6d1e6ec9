#include "core/storage/redis/job_outcomes.hpp"

#include <array>

#include "core/json/writer.hpp"
#include "core/storage/job_error.hpp"
#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/dead_letter_codec.hpp"
#include "core/storage/redis/execution_claims.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/job_lua.hpp"
#include "core/storage/redis/job_reads.hpp"
#include "core/storage/redis/metric_codec.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace drovek {

namespace {

// A failure whose job changed between its read and its move reads again,
// a bounded number of times.
constexpr int kMoveAttempts = 16;

// ARGV: prefix, now, has namespace, namespace, then per job its id, "1"
// when it has a result, its metric's id, task and entry up to the
// namespace, which is the job's own, and the text of the claim it ran
// under ("" for none). Every job is checked before any moves. A job no
// longer Running (or no longer under that claim) whose metric is there
// already was completed by an earlier try of this call, whose reply was
// lost: it is left as that try left it. Otherwise the call is refused:
// the answer names the job, and whether it was taken back from the claim
// ({'taken', id}) or is not running ({'missing', id}). A result arrives
// staged under job:{id}:result:staged, written just before the script in
// its transaction, and is renamed to its place, never copied through the
// script: one that copied or parsed a big result would hold the server
// meanwhile. A refused batch, or a job completed before, deletes what it
// staged.
const redis::Script kCompleteScript = redis::job_script(R"lua(
local now, has_ns, ns = ARGV[2], ARGV[3], ARGV[4]
local jobs, seen = {}, {}
local function drop_staged(i)
  if ARGV[i + 1] == '1' then redis.call('DEL', K('job', ARGV[i], 'result', 'staged')) end
end
local stored_before = {}
for i = 5, #ARGV, 6 do
  local id, claim = ARGV[i], ARGV[i + 5]
  local json = not seen[id] and redis.call('SISMEMBER', K('jobs', 'status', '1'), id) == 1 and
               redis.call('GET', K('job', id))
  local rec = json and cjson.decode(json)
  -- Read once: the check, then the release.
  local held = rec and redis.call('GET', K('exec_claim', id))
  local ours = rec and in_namespace(rec, has_ns, ns) and (claim == '' or held == claim)
  if not ours then
    if seen[id] or redis.call('EXISTS', K('metric', ARGV[i + 2])) == 0 then
      for j = 5, #ARGV, 6 do drop_staged(j) end
      return {claim ~= '' and 'taken' or 'missing', id}
    end
    stored_before[#stored_before + 1] = i
  else
    jobs[#jobs + 1] = {id = id, json = json, rec = rec, has_result = ARGV[i + 1] == '1', metric = i + 2,
                       held = held or nil}
  end
  seen[id] = true
end
for _, i in ipairs(stored_before) do drop_staged(i) end
for _, job in ipairs(jobs) do
  local json = set_member(job.json, 'status', '"Complete"')
  json = set_member(json, 'completed_at', now)
  json = set_member(json, 'result', 'null')
  if job.has_result then redis.call('RENAME', K('job', job.id, 'result', 'staged'), K('job', job.id, 'result')) end
  archive(job.id, job.rec, '1', json, '2', now)
  release_read_claim(job.id, job.held)
  local ns_of_job = opt(job.rec.namespace)
  record_metric(ARGV[job.metric], ARGV[job.metric + 1],
                ARGV[job.metric + 2] .. (ns_of_job and json_text(ns_of_job) or 'null') .. '}', now)
  local unique = opt(job.rec.unique_key)
  if unique and redis.call('GET', K('jobs', 'unique', unique)) == job.id then
    redis.call('DEL', K('jobs', 'unique', unique))
  end
  release_dependents(job.id)
end
return ''
)lua");

// ARGV: prefix, id, now, the live record the caller read ("" for none),
// whether the claim and attempt error are the caller's ("1"), the attempt
// error's JSON ("" for none), the text of the claim the attempt ran under
// ("" for none), the metric's id ("" for none), task and entry, then
// "retry" and the time, or "dead", the entry id, the entry's JSON (its
// payload left out), the error as JSON and the payload bytes the record
// held inline ("" for none). Answers "stored" when the metric is there
// already (an earlier try of this failure was stored, its reply lost) and
// writes nothing, "taken" when the job no longer runs under the claim and
// writes nothing either, "changed" when the record is no longer what the
// caller read, else "retried", "dead" or "kept". The entry's payload goes
// under a key of its own, copied on the server from the job's payload key,
// or from the record's inline bytes.
const redis::Script kFailureScript = redis::job_script(R"lua(
local id, now, expected, visible, attempt_error = ARGV[2], ARGV[3], ARGV[4], ARGV[5], ARGV[6]
local claim = ARGV[7]
if ARGV[8] ~= '' and redis.call('EXISTS', K('metric', ARGV[8])) == 1 then return 'stored' end
if claim ~= '' and (not claimed_as(id, claim) or
                    redis.call('SISMEMBER', K('jobs', 'status', '1'), id) == 0) then
  return 'taken'
end
local json = redis.call('GET', K('job', id)) or ''
if json ~= expected then return 'changed' end
if visible == '1' then
  release_claim(id)
  if attempt_error ~= '' then redis.call('RPUSH', K('job_errors', id), attempt_error) end
end
if ARGV[8] ~= '' then record_metric(ARGV[8], ARGV[9], ARGV[10], now) end
if json == '' or visible ~= '1' then return 'kept' end
local rec = cjson.decode(json)
local left = STATUS[rec.status]
if ARGV[11] == 'retry' then
  local at = ARGV[12]
  back_to_pending(id, rec, set_member(json, 'retry_count', tostring(rec.retry_count + 1)), left, at)
  return 'retried'
end
local entry_id = ARGV[12]
redis.call('SET', R('dlq', entry_id), ARGV[13])
if ARGV[15] ~= '' then
  redis.call('SET', K('dlq', entry_id, 'payload'), ARGV[15])
else
  redis.call('COPY', K('job', id, 'payload'), K('dlq', entry_id, 'payload'))
end
redis.call('ZADD', K('dlq', 'all'), now, entry_id)
json = set_member(json, 'status', '"Dead"')
json = set_member(json, 'completed_at', now)
json = set_member(json, 'error', ARGV[14])
archive(id, rec, left, json, '4', now)
local own_ns = opt(rec.namespace)
cascade(id, 'dependency failed', own_ns and '1' or '0', own_ns or '', now)
return 'dead'
)lua");

// ARGV: prefix, id, now, has namespace, namespace, the metric's id, task and
// entry, and the text of the claim the run was made under ("" for none). A
// metric already there: an earlier try was stored, its reply lost, and
// nothing is written (1); nor is anything when the job no longer runs under
// the claim (0).
const redis::Script kCancelRunScript = redis::job_script(R"lua(
local id, now, has_ns, ns, claim = ARGV[2], ARGV[3], ARGV[4], ARGV[5], ARGV[9]
if redis.call('EXISTS', K('metric', ARGV[6])) == 1 then return 1 end
if claim ~= '' and (not claimed_as(id, claim) or
                    redis.call('SISMEMBER', K('jobs', 'status', '1'), id) == 0) then
  return 0
end
record_metric(ARGV[6], ARGV[7], ARGV[8], now)
local json = redis.call('GET', K('job', id))
local rec = json and cjson.decode(json)
local visible = has_ns ~= '1' or (rec and opt(rec.namespace) == ns)
if not visible and not rec then
  local archived = redis.call('GET', R('archived', id))
  visible = archived and opt(cjson.decode(archived).namespace) == ns
end
if visible then release_claim(id) end
if rec and visible then
  json = set_member(json, 'status', '"Cancelled"')
  json = set_member(json, 'completed_at', now)
  json = set_member(json, 'error', '"cancelled by request"')
  archive(id, rec, STATUS[rec.status], json, '5', now)
  cascade(id, 'dependency cancelled', has_ns, ns, now)
end
return 1
)lua");

std::string json_text(const std::string& text) {
  json::Writer writer;
  writer.string(text);
  return writer.take();
}

// The failure script's arguments for a dead letter of `seen`, the live job
// as its record reads (its payload there only when held inline).
std::vector<std::string> dead_letter_move(const Job& seen, const std::string& entry_id, const std::string& error,
                                          std::int64_t now, const std::optional<std::string>& marker) {
  DeadJobEntry entry = redis::dead_job_entry(seen, entry_id, error, now, marker);
  std::string inline_payload(entry.payload.begin(), entry.payload.end());
  entry.payload.clear();
  return {"dead", entry_id, redis::encode_dead_job_entry(entry), json_text(error), std::move(inline_payload)};
}

// The failure script's arguments after the visibility flag.
struct FailureMove {
  std::string attempt_error;           // "" for none
  std::vector<std::string> move_args;  // "retry", at | "dead", ...
};

// Runs the failure script on the job as read now, again while it changes
// under it; the answer, and the job as read for the move that stood.
struct FailureRun {
  std::string answer;
  std::optional<Job> seen;
};

// The metric script arguments: its id, task and entry; three empty texts
// for an outcome that records none.
using MetricArgs = std::array<std::string, 3>;

MetricArgs metric_args(const std::string& metric_id, const std::string& task_name, const std::string& job_id,
                       std::int64_t wall_time_ns, bool succeeded, const std::optional<std::string>& namespace_,
                       std::int64_t now) {
  TaskMetricRecord metric{metric_id_or_fresh(metric_id), task_name, job_id, wall_time_ns, 0, succeeded, now};
  std::string entry = redis::encode_metric_entry(metric, namespace_);
  return {std::move(metric.id), task_name, std::move(entry)};
}

template <class Plan>
Result<FailureRun> run_failure(const RedisBackend& backend, const std::string& job_id,
                               const std::optional<std::string>& namespace_, std::int64_t now,
                               const std::optional<ExecutionClaim>& claim, const MetricArgs& metric, Plan plan) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
    DROVEK_TRY_ASSIGN(const auto live_reply, connection->command({"GET", redis::job_key(backend, job_id)}));
    DROVEK_TRY_ASSIGN(const auto live_text, redis::optional_text(live_reply));
    DROVEK_TRY_ASSIGN(auto seen, redis::decode_job(live_reply));
    if (!seen) {
      DROVEK_TRY_ASSIGN(const auto archived, connection->command({"GET", redis::archived_key(backend, job_id)}));
      DROVEK_TRY_ASSIGN(seen, redis::decode_job(archived));
    }
    if (seen && namespace_ && seen->namespace_ != namespace_) seen.reset();
    const bool visible = seen.has_value() || !namespace_;
    const FailureMove move = plan(seen, live_text.has_value());
    std::vector<std::string> args{backend.prefix,       job_id,
                                  std::to_string(now),  live_text.value_or(""),
                                  visible ? "1" : "0",  move.attempt_error,
                                  redis::claim_text(claim)};
    args.insert(args.end(), metric.begin(), metric.end());
    args.insert(args.end(), move.move_args.begin(), move.move_args.end());
    DROVEK_TRY_ASSIGN(const auto reply, redis::run_script(*connection, kFailureScript, {}, args));
    DROVEK_TRY_ASSIGN(const auto answer, redis::optional_text(reply));
    if (answer && *answer == "taken") return CoreError{ErrorKind::JobTakenBack, job_id};
    if (answer && *answer != "changed") return FailureRun{*answer, std::move(seen)};
  }
  return CoreError::redis("job " + job_id + " kept changing while its failure was stored");
}

}  // namespace

Status redis_complete_jobs(const RedisBackend& backend, const std::vector<JobSuccess>& successes,
                           const std::optional<std::string>& namespace_) {
  if (successes.empty()) return {};
  const std::int64_t now = now_ms();
  std::vector<std::string> args{backend.prefix, std::to_string(now), namespace_ ? "1" : "0",
                                namespace_.value_or("")};
  std::vector<redis::Command> staged;
  for (const JobSuccess& success : successes) {
    const TaskMetricRecord metric{metric_id_or_fresh(success.metric_id),
                                  success.task_name,
                                  success.job_id,
                                  success.metric_wall_time_ns(),
                                  0,
                                  true,
                                  now};
    if (success.result) {
      staged.push_back({"SET", redis::staged_result_key(backend, success.job_id),
                        std::string(success.result->begin(), success.result->end())});
    }
    args.insert(args.end(), {success.job_id, success.result ? "1" : "0", metric.id, success.task_name,
                             redis::metric_entry_head(metric),
                             redis::claim_text(success.claim)});
  }
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto reply, redis::run_script_after(*connection, staged, kCompleteScript, {}, args));
  if (reply.kind != redis::Reply::Kind::Array) return {};
  DROVEK_TRY_ASSIGN(const auto refusal, redis::texts(reply));
  if (refusal.size() != 2) return CoreError::redis("unexpected reply type: expected a refusal and a job id");
  return CoreError{refusal[0] == "taken" ? ErrorKind::JobTakenBack : ErrorKind::JobNotFound, refusal[1]};
}

Result<FailureStored> redis_fail_attempt(const RedisBackend& backend, const FailedAttempt& attempt,
                                         const AfterFailure& after, const std::optional<std::string>& namespace_) {
  const std::int64_t now = now_ms();
  const std::string attempt_error =
      job_error_to_json(JobError{uuid_v7(), attempt.job_id, attempt.attempt, attempt.error, now});
  const std::string entry_id = uuid_v7();
  const MetricArgs metric =
      metric_args(attempt.metric_id, attempt.task_name, attempt.job_id, attempt.wall_time_ns, false, namespace_, now);
  DROVEK_TRY_ASSIGN(auto run, run_failure(backend, attempt.job_id, namespace_, now, attempt.claim, metric,
                                          [&](const std::optional<Job>& seen, bool live) -> FailureMove {
                                            if (const auto* retry = std::get_if<RetryAt>(&after)) {
                                              return {attempt_error, {"retry", std::to_string(retry->at)}};
                                            }
                                            if (!seen || !live) return {attempt_error, {"dead"}};
                                            const auto& marker = std::get<DeadLetterMove>(after).marker;
                                            return {attempt_error,
                                                    dead_letter_move(*seen, entry_id, attempt.error, now, marker)};
                                          }));
  if (run.answer == "stored") return failure_stored_before(std::move(run.seen), attempt, after);
  return FailureStored{std::move(run.seen), run.answer == "retried"};
}

Status redis_fail_job(const RedisBackend& backend, const Job& job, const std::string& error,
                      const std::optional<std::string>& marker) {
  const std::int64_t now = now_ms();
  const std::string entry_id = uuid_v7();
  DROVEK_TRY(run_failure(backend, job.id, std::nullopt, now, std::nullopt, MetricArgs{},
                         [&](const std::optional<Job>& seen, bool live) {
    if (!seen || !live) return FailureMove{"", {"dead"}};
    return FailureMove{"", dead_letter_move(*seen, entry_id, error, now, marker)};
  }));
  return {};
}

Result<std::optional<Job>> redis_cancel_run(const RedisBackend& backend, const CancelledRun& run,
                                            const std::optional<std::string>& namespace_) {
  {
    const std::int64_t now = now_ms();
    const MetricArgs metric =
        metric_args(run.metric_id, run.task_name, run.job_id, run.wall_time_ns, false, namespace_, now);
    DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
    DROVEK_TRY_ASSIGN(const bool applied,
                      redis::run_script_flag(*connection, kCancelRunScript, {},
                                             {backend.prefix, run.job_id, std::to_string(now),
                                              namespace_ ? "1" : "0", namespace_.value_or(""), metric[0], metric[1],
                                              metric[2], redis::claim_text(run.claim)}));
    if (!applied) return CoreError{ErrorKind::JobTakenBack, run.job_id};
  }
  return redis_get_job(backend, run.job_id, namespace_);
}

}  // namespace drovek
