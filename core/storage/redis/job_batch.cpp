/*
 * Loads job records in bulk and, as a separate step, the payload and result bytes kept under their
 * own keys. A record that does not decode is logged and left empty instead of failing the batch,
 * whereas a failed command or a reply of the wrong shape fails the call.
 */
#include "core/storage/redis/job_batch.hpp"

#include "core/log.hpp"
#include "core/storage/redis/job_codec.hpp"

namespace drovek::redis {

namespace {

constexpr std::string_view kTarget = "drovek::storage::redis_backend::jobs";

}  // namespace

// The result has one slot per id, in the order of ids, empty where no job could be read.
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
  std::vector<Command> types;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // mget[0] is the command's name, so the key of ids[i] is mget[i + 1].
    jobs.push_back(readable_job(reply.elements[i], mget[i + 1]));
    if (reply.elements[i].is_nil()) types.push_back({"TYPE", mget[i + 1]});
  }
  // MGET answers nil for a key of another type as for one that is gone;
  // only the first is worth a word.
  if (types.empty()) return jobs;
  DROVEK_TRY_ASSIGN(const auto kinds, connection.pipeline(types));
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // "none" is a key that is gone. "string" can turn up when the record was written between the
    // MGET and this check, and is no cause for a warning.
    if (kinds[i].text != "none" && kinds[i].text != "string") {
      log::warn(kTarget, "[drovek] skipping the job record {}, which holds a {}, not a string", types[i][1],
                kinds[i].text);
    }
  }
  return jobs;
}

std::optional<Job> readable_job(const Reply& record, const std::string& key) {
  auto job = decode_job(record);
  if (job.ok()) return std::move(*job);
  log::warn(kTarget, "[drovek] skipping the job record {}, which does not read as a job: {}", key,
            job.error().to_string());
  return std::nullopt;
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
  // Each job has two replies side by side, payload then result: job 3 finds its own at 6 and 7.
  // The first failure ends the loop, with earlier jobs already filled in.
  for (std::size_t i = 0; i < jobs.size(); ++i) DROVEK_TRY(attach_bytes(jobs[i], replies[2 * i], replies[2 * i + 1]));
  return {};
}

Job listed(Job job) {
  job.payload.clear();
  job.result.reset();
  return job;
}

}  // namespace drovek::redis
