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

Status load_bytes(Connection& connection, const RedisBackend& backend, std::vector<Job>& jobs) {
  if (jobs.empty()) return {};
  std::vector<Command> reads;
  reads.reserve(jobs.size() * 2);
  for (const Job& job : jobs) {
    reads.push_back({"GET", payload_key(backend, job.id)});
    reads.push_back({"GET", result_key(backend, job.id)});
  }
  DROVEK_TRY_ASSIGN(const auto replies, connection.pipeline(reads));
  for (std::size_t i = 0; i < jobs.size(); ++i) DROVEK_TRY(attach_bytes(jobs[i], replies[2 * i], replies[2 * i + 1]));
  return {};
}

Job listed(Job job) {
  job.payload.clear();
  job.result.reset();
  return job;
}

}  // namespace drovek::redis
