/*
 * Fetches jobs, their dependency edges and their attempt errors from Redis. A record is taken from
 * the live key first and from the archived key otherwise, so callers need not know whether a job
 * has ended. The inner functions work on a connection the caller holds and ignore namespaces; the
 * outer ones get the connection and test the namespace themselves, answering for a foreign job as
 * for an absent one. Edges and errors lie under keys built from the job id alone, so with a
 * namespace the job's record has to be read before them.
 */
#include "core/storage/redis/job_reads.hpp"

#include <algorithm>
#include <span>
#include <tuple>

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/replies.hpp"

namespace drovek {

namespace {

// Shared by both edge directions; the caller picks the set through key. SMEMBERS promises no
// order, and a set that does not exist reads as empty.
Result<std::vector<std::string>> edge_ids(const RedisBackend& backend, const std::string& job_id,
                                          const std::optional<std::string>& namespace_, const std::string& key) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  // Without a namespace the record is not consulted, so a set is returned even when the job itself
  // has no record.
  if (namespace_) {
    DROVEK_TRY_ASSIGN(const auto job, redis::read_job(backend, *connection, job_id, redis::JobBytes::Skip));
    if (!job || job->namespace_ != namespace_) return std::vector<std::string>{};
  }
  DROVEK_TRY_ASSIGN(const auto reply, connection->command({"SMEMBERS", key}));
  return redis::texts(reply);
}

}  // namespace

namespace redis {

namespace {

// A job's record and bytes read in one transaction, so that a completion
// between the reads cannot pair a Running record with the result it stored.
constexpr std::size_t kReadCommands = 6;

// Appends exactly kReadCommands commands. The readers find the EXEC reply by that count, so a
// command added here must change the constant, the element check and the unpacking in job_of_read.
void append_read(const RedisBackend& backend, const std::string& job_id, std::vector<Command>& commands) {
  commands.push_back({"MULTI"});
  commands.push_back({"GET", job_key(backend, job_id)});
  commands.push_back({"GET", archived_key(backend, job_id)});
  commands.push_back({"GET", payload_key(backend, job_id)});
  commands.push_back({"GET", result_key(backend, job_id)});
  commands.push_back({"EXEC"});
}

// The job the transaction's EXEC reply holds.
Result<std::optional<Job>> job_of_read(const Reply& read) {
  // EXEC answers with one element per queued GET, hence four; the replies to MULTI and to the
  // queued commands are not among them.
  if (read.kind != Reply::Kind::Array || read.elements.size() != 4) {
    return CoreError::redis("unexpected reply type: expected a job's record and bytes");
  }
  // The names follow the order of the GETs in append_read.
  const auto& [live, archived, payload, result] =
      std::tie(read.elements[0], read.elements[1], read.elements[2], read.elements[3]);
  return decode_job(live.is_nil() ? archived : live, payload, result);
}

}  // namespace

Result<std::optional<Job>> read_job(const RedisBackend& backend, Connection& connection, const std::string& job_id,
                                    JobBytes bytes) {
  if (bytes == JobBytes::Skip) {
    // Two plain GETs, not a transaction, so their order matters: a job archived between them was
    // already seen live. The other way round, it could be missed by both.
    DROVEK_TRY_ASSIGN(const auto replies, connection.pipeline({{"GET", job_key(backend, job_id)},
                                                               {"GET", archived_key(backend, job_id)}}));
    DROVEK_TRY_ASSIGN(auto live, decode_job(replies[0]));
    if (live) return live;
    return decode_job(replies[1]);
  }
  std::vector<Command> commands;
  append_read(backend, job_id, commands);
  DROVEK_TRY_ASSIGN(const auto replies, connection.pipeline(commands));
  // The last of the six replies is EXEC's; those before it only acknowledge the queueing.
  return job_of_read(replies.back());
}

Result<std::vector<std::optional<Job>>> read_jobs(const RedisBackend& backend, Connection& connection,
                                                  std::span<const std::string> job_ids) {
  std::vector<Command> commands;
  commands.reserve(job_ids.size() * kReadCommands);
  // Each job gets a transaction of its own: its record and bytes agree with each other, but two
  // jobs of one list may be of different moments.
  for (const std::string& job_id : job_ids) append_read(backend, job_id, commands);
  DROVEK_TRY_ASSIGN(const auto replies, connection.pipeline(commands));
  std::vector<std::optional<Job>> jobs;
  jobs.reserve(job_ids.size());
  for (std::size_t i = 0; i < job_ids.size(); ++i) {
    // The EXEC reply closes each group of six: index 5 for the first job, 11 for the second.
    DROVEK_TRY_ASSIGN(auto job, job_of_read(replies[(i + 1) * kReadCommands - 1]));
    jobs.push_back(std::move(job));
  }
  return jobs;
}

}  // namespace redis

Result<std::optional<Job>> redis_get_job(const RedisBackend& backend, const std::string& job_id,
                                         const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(auto job, redis::read_job(backend, *connection, job_id, redis::JobBytes::Read));
  // The namespace is known only from the decoded record, so the bytes have been fetched by the
  // time a foreign job is dropped.
  if (job && namespace_ && job->namespace_ != namespace_) return std::optional<Job>{};
  return job;
}

Result<std::vector<std::optional<Job>>> redis_get_jobs(const RedisBackend& backend,
                                                       const std::vector<std::string>& job_ids,
                                                       const std::optional<std::string>& namespace_) {
  // Bounded, so that a long list of jobs with big results is not all held
  // in replies at once.
  constexpr std::size_t kJobsPerPipeline = 256;
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  std::vector<std::optional<Job>> jobs;
  jobs.reserve(job_ids.size());
  const std::span<const std::string> ids(job_ids);
  // 600 ids go out as 256, 256 and 88. An empty list runs no pipeline, and a failed one fails the
  // whole call, dropping the jobs read before it.
  for (std::size_t start = 0; start < ids.size(); start += kJobsPerPipeline) {
    DROVEK_TRY_ASSIGN(auto read, redis::read_jobs(backend, *connection,
                                                  ids.subspan(start, std::min(kJobsPerPipeline, ids.size() - start))));
    for (std::optional<Job>& job : read) {
      // A foreign job is emptied, not skipped, so that entry i still answers for job_ids[i].
      if (job && namespace_ && job->namespace_ != namespace_) job.reset();
      jobs.push_back(std::move(job));
    }
  }
  return jobs;
}

Result<std::vector<std::string>> redis_get_dependencies(const RedisBackend& backend, const std::string& job_id,
                                                        const std::optional<std::string>& namespace_) {
  return edge_ids(backend, job_id, namespace_, redis::depends_on_key(backend, job_id));
}

Result<std::vector<std::string>> redis_get_dependents(const RedisBackend& backend, const std::string& job_id,
                                                      const std::optional<std::string>& namespace_) {
  return edge_ids(backend, job_id, namespace_, redis::dependents_key(backend, job_id));
}

Result<std::vector<JobError>> redis_get_job_errors(const RedisBackend& backend, const std::string& job_id,
                                                   const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  if (namespace_) {
    DROVEK_TRY_ASSIGN(const auto job, redis::read_job(backend, *connection, job_id, redis::JobBytes::Skip));
    if (!job || job->namespace_ != namespace_) return std::vector<JobError>{};
  }
  DROVEK_TRY_ASSIGN(const auto reply,
                    connection->command({"LRANGE", redis::job_errors_key(backend, job_id), "0", "-1"}));
  DROVEK_TRY_ASSIGN(const auto texts, redis::texts(reply));
  std::vector<JobError> errors;
  errors.reserve(texts.size());
  for (const std::string& text : texts) {
    // One entry that does not parse fails the whole call; no partial list is returned.
    DROVEK_TRY_ASSIGN(JobError error, job_error_from_json(text));
    errors.push_back(std::move(error));
  }
  // The failure script appends with RPUSH, so the list arrives in the order stored. A stable sort
  // keeps that order among equal attempts: 2, 1, 1 becomes 1, 1, 2 with the earlier 1 still first.
  std::stable_sort(errors.begin(), errors.end(),
                   [](const JobError& a, const JobError& b) { return a.attempt < b.attempt; });
  return errors;
}

Result<bool> redis_is_cancel_requested(const RedisBackend& backend, const std::string& job_id,
                                       const std::optional<std::string>& namespace_) {
  // A request stays asked once the job has ended otherwise, so the archived
  // record answers too; but a job the cancel itself ended was given what it
  // asked, as was one requeued (which clears the flag).
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto job, redis::read_job(backend, *connection, job_id, redis::JobBytes::Skip));
  // A job with no record, live or archived, answers false, not an error.
  return job && (!namespace_ || job->namespace_ == namespace_) && job->cancel_requested &&
         job->status != JobStatus::Cancelled;
}

}  // namespace drovek
