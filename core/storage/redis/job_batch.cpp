#include "core/storage/redis/job_batch.hpp"

#include "core/storage/redis/job_codec.hpp"

namespace drovek::redis {

Result<std::vector<std::optional<Job>>> load_jobs(Connection& connection, const RedisBackend& backend,
                                                  RecordPlace place, const std::vector<std::string>& ids) {
  std::vector<std::optional<Job>> jobs;
  if (ids.empty()) return jobs;
  Command mget{"MGET"};
  mget.reserve(ids.size() + 1);
  for (const std::string& id : ids) {
    mget.push_back(place == RecordPlace::Active ? job_key(backend, id) : archived_key(backend, id));
  }
  DROVEK_TRY_ASSIGN(const auto reply, connection.command(mget));
  if (reply.kind != Reply::Kind::Array || reply.elements.size() != ids.size()) {
    return CoreError::redis("unexpected reply type: expected one record per id");
  }
  jobs.reserve(ids.size());
  for (const Reply& record : reply.elements) {
    DROVEK_TRY_ASSIGN(auto job, decode_job(record));
    jobs.push_back(std::move(job));
  }
  return jobs;
}

Job listed(Job job) {
  job.payload.clear();
  job.result.reset();
  return job;
}

}  // namespace drovek::redis
