#include "core/storage/redis/archive_delete.hpp"

#include "core/storage/redis/job_lua.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/script.hpp"

namespace drovek::redis {

namespace {

// ARGV: the key prefix, "1" to delete the error lists, then per job: id,
// status number, queue, "1" when it has a unique key, the unique key, "1"
// when it has a namespace, the namespace. The
// keys are built here from the prefix, as the job scripts build them (one
// server, no cluster slots to declare).
const Script kDeleteScript = job_script(R"lua(
local deleted = 0
for i = 3, #ARGV, 7 do
  local id = ARGV[i]
  deleted = deleted + redis.call('DEL', R('archived', id))
  redis.call('SREM', K('archived', 'status', ARGV[i + 1]), id)
  redis.call('SREM', K('archived', 'by_queue', ARGV[i + 2]), id)
  if ARGV[i + 5] == '1' then uncount(id, ARGV[i + 6], ARGV[i + 2], ARGV[i + 1]) end
  redis.call('ZREM', K('archived', 'all'), id)
  redis.call('ZREM', K('archived', 'expiry'), id)
  for _, other in ipairs(redis.call('SMEMBERS', K('job', id, 'depends_on'))) do
    redis.call('SREM', K('job', other, 'dependents'), id)
  end
  for _, other in ipairs(redis.call('SMEMBERS', K('job', id, 'dependents'))) do
    redis.call('SREM', K('job', other, 'depends_on'), id)
  end
  redis.call('DEL', K('job', id, 'depends_on'), K('job', id, 'dependents'), K('job', id, 'awaiting'),
             K('job', id, 'payload'), K('job', id, 'result'))
  if ARGV[2] == '1' then redis.call('DEL', K('job_errors', id)) end
  if ARGV[i + 3] == '1' then
    local unique = K('jobs', 'unique', ARGV[i + 4])
    if redis.call('GET', unique) == id then redis.call('DEL', unique) end
  end
end
return deleted
)lua");

}  // namespace

Result<std::uint64_t> delete_archived_jobs(Connection& connection, const RedisBackend& backend,
                                           const std::vector<Job>& jobs, ErrorHistory errors) {
  if (jobs.empty()) return std::uint64_t{0};
  std::vector<std::string> args{backend.prefix, errors == ErrorHistory::Delete ? "1" : "0"};
  args.reserve(2 + jobs.size() * 7);
  for (const Job& job : jobs) {
    args.push_back(job.id);
    args.push_back(std::to_string(static_cast<std::int32_t>(job.status)));
    args.push_back(job.queue);
    args.push_back(job.unique_key ? "1" : "0");
    args.push_back(job.unique_key.value_or(""));
    args.push_back(job.namespace_ ? "1" : "0");
    args.push_back(job.namespace_.value_or(""));
  }
  DROVEK_TRY_ASSIGN(const auto reply, run_script(connection, kDeleteScript, {}, args));
  DROVEK_TRY_ASSIGN(const std::int64_t deleted, integer(reply));
  return static_cast<std::uint64_t>(deleted);
}

}  // namespace drovek::redis
