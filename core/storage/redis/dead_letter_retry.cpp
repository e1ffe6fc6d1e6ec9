#include "core/storage/redis/dead_letter_retry.hpp"

#include "core/storage/redis/job_lua.hpp"
#include "core/storage/redis/script.hpp"

namespace drovek::redis {

namespace {

constexpr std::size_t kJobArgs = 3 + kRemovalArgs;

// ARGV: prefix, the dlq:all key, the entry's removal arguments, then the
// job as read_jobs reads it. The entry's record is checked first: a
// removal that ran before this script leaves none, and one that runs
// after finds none. The entry goes once its job is placed, so a write that
// fails on its way leaves the entry for another try. Answers {"queued"},
// {"gone"}, {"queued before"} or a refusal of check_jobs.
const Script kRetryScript = job_script(job_store_lua() + dead_letter_removal_lua() + "local jobs = read_jobs(" +
                                          std::to_string(kJobArgs) + ")\n" + R"lua(
local id = jobs[1].id
local function answer(reply)
  drop_unstored_payloads(jobs)
  return reply
end
if redis.call('EXISTS', ARGV[3]) == 0 then return answer({'gone'}) end
if redis.call('EXISTS', K('job', id)) == 1 or redis.call('EXISTS', R('archived', id)) == 1 then
  remove_dead_letter(ARGV[2], 3)
  return answer({'queued before'})
end
local refusal = check_jobs('store', jobs)
if refusal then return answer(refusal) end
write_jobs(jobs)
place_jobs(jobs)
remove_dead_letter(ARGV[2], 3)
return {'queued'}
)lua");

}  // namespace

Result<bool> store_dead_letter_retry(Connection& connection, const RedisBackend& backend, PreparedJob job,
                                     const DeadLetterTraces& entry) {
  std::vector<std::string> args{backend.prefix, redis_key(backend, {"dlq", "all"})};
  append_removal_args(backend, entry, args);
  std::vector<PreparedJob> batch;
  batch.push_back(std::move(job));
  std::vector<Command> payloads;
  append_store_args(backend, batch, {false}, args, payloads);
  DROVEK_TRY_ASSIGN(const Reply reply, run_script_after(connection, payloads, kRetryScript, {}, args));
  if (auto refusal = store_refusal(reply, true)) return std::move(*refusal);
  if (reply.kind == Reply::Kind::Array && reply.elements.size() == 1) {
    const std::string& answer = reply.elements[0].text;
    if (answer == "queued") return true;
    if (answer == "gone" || answer == "queued before") return false;
  }
  return CoreError::redis("unexpected reply type: expected a dead letter retry's answer");
}

}  // namespace drovek::redis
