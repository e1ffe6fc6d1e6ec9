#include "core/storage/redis/job_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/job_lua.hpp"
#include "core/storage/redis/job_reads.hpp"
#include "core/storage/redis/job_store_script.hpp"
#include "core/storage/redis/replies.hpp"

namespace drovek {

namespace {

constexpr int kUniqueAttempts = 3;

using redis::PreparedJob;

std::vector<PreparedJob> prepare_all(std::vector<NewJob> requests) {
  std::vector<PreparedJob> batch;
  batch.reserve(requests.size());
  for (NewJob& request : requests) batch.push_back(redis::prepare_job(std::move(request)));
  return batch;
}

// ARGV: prefix, mode ("store" or "unique"), then the jobs as read_jobs reads
// them (job_store_script.hpp). Everything is checked before anything is
// written. Answers a refusal ({"held", key, holder} or {"dependency", id})
// or {"stored", holders} with one holder id per job ("" for a job stored).
const redis::Script kStoreScript = redis::job_script(redis::job_store_lua() + R"lua(
local jobs = read_jobs(3)
local refusal = check_jobs(ARGV[2], jobs)
if refusal then
  drop_unstored_payloads(jobs)
  return refusal
end
local holders = write_jobs(jobs)
place_jobs(jobs)
drop_unstored_payloads(jobs)
return {'stored', holders}
)lua");

// What the server may not see: a dependency must be of the job's own
// namespace and able to complete (live) or completed (archived). Per job of
// the batch, whether it names one that is not.
Result<std::vector<bool>> refused_dependencies(const RedisBackend& backend, redis::Connection& connection,
                                               const std::vector<PreparedJob>& batch) {
  std::map<std::pair<std::string, std::optional<std::string>>, bool> usable;
  std::vector<bool> refused;
  refused.reserve(batch.size());
  for (const PreparedJob& prepared : batch) {
    bool any = false;
    for (const std::string& dependency : prepared.depends_on) {
      auto [known, fresh] = usable.try_emplace({dependency, prepared.job.namespace_}, false);
      if (fresh) {
        DROVEK_TRY_ASSIGN(const auto found, redis::read_job(backend, connection, dependency, redis::JobBytes::Skip));
        known->second = found && found->namespace_ == prepared.job.namespace_ &&
                        (found->status == JobStatus::Pending || found->status == JobStatus::Running ||
                         found->status == JobStatus::Complete);
      }
      any = any || !known->second;
    }
    refused.push_back(any);
  }
  return refused;
}

std::optional<std::string> shared_unique_key(const std::vector<PreparedJob>& batch) {
  std::set<std::string> seen;
  for (const PreparedJob& prepared : batch) {
    if (prepared.job.unique_key && !seen.insert(*prepared.job.unique_key).second) return prepared.job.unique_key;
  }
  return std::nullopt;
}

struct Stored {
  // One per job: the holder of its unique key, or "" for a job stored.
  std::vector<std::string> holders;
};

// `refused`: per job, whether the caller refused one of its dependencies;
// such a job is stored by no mode, and only a live holder of its unique key
// answers for it.
Result<Stored> run_store(const RedisBackend& backend, redis::Connection& connection,
                         const std::vector<PreparedJob>& batch, const std::vector<bool>& refused, bool unique_mode,
                         bool single) {
  std::vector<std::string> args{backend.prefix, unique_mode ? "unique" : "store"};
  std::vector<redis::Command> payloads;
  redis::append_store_args(backend, batch, refused, args, payloads);
  DROVEK_TRY_ASSIGN(const auto reply, redis::run_script_after(connection, payloads, kStoreScript, {}, args));
  if (auto refusal = redis::store_refusal(reply, single)) return std::move(*refusal);
  if (reply.kind != redis::Reply::Kind::Array || reply.elements.size() != 2 || reply.elements[0].text != "stored") {
    return CoreError::redis("unexpected reply type: expected a store answer");
  }
  DROVEK_TRY_ASSIGN(auto holders, redis::texts(reply.elements[1]));
  if (holders.size() != batch.size()) return CoreError::redis("unexpected reply type: expected one answer per job");
  return Stored{std::move(holders)};
}

Result<std::vector<Job>> store(const RedisBackend& backend, std::vector<NewJob> requests, bool single) {
  std::vector<PreparedJob> batch = prepare_all(std::move(requests));
  if (batch.empty()) return std::vector<Job>{};
  if (const auto shared = shared_unique_key(batch)) {
    return CoreError::invalid_input(fmt::format(
        "unique key '{}' is given to more than one job of the batch; nothing of the batch was stored", *shared));
  }
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto refused, refused_dependencies(backend, *connection, batch));
  if (std::find(refused.begin(), refused.end(), true) != refused.end()) return redis::dependency_not_found();
  DROVEK_TRY(run_store(backend, *connection, batch, refused, false, single));
  std::vector<Job> jobs;
  jobs.reserve(batch.size());
  for (PreparedJob& prepared : batch) jobs.push_back(std::move(prepared.job));
  return jobs;
}

Result<std::vector<Job>> store_unique(const RedisBackend& backend, std::vector<NewJob> requests,
                                      std::string_view contended) {
  // Every attempt writes the same jobs (same ids and creation times).
  const std::vector<PreparedJob> batch = prepare_all(std::move(requests));
  if (batch.empty()) return std::vector<Job>{};
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  // A refused dependency fails a job only when no live job holds its key.
  DROVEK_TRY_ASSIGN(const auto refused, refused_dependencies(backend, *connection, batch));
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    DROVEK_TRY_ASSIGN(const Stored stored, run_store(backend, *connection, batch, refused, true, false));
    std::map<std::string, const Job*> ours;
    for (const PreparedJob& prepared : batch) ours.emplace(prepared.job.id, &prepared.job);
    std::vector<Job> out;
    bool holder_gone = false;
    for (std::size_t i = 0; i < batch.size() && !holder_gone; ++i) {
      const std::string& holder = stored.holders[i];
      if (holder.empty()) {
        out.push_back(batch[i].job);
      } else if (const auto found = ours.find(holder); found != ours.end()) {
        out.push_back(*found->second);
      } else {
        DROVEK_TRY_ASSIGN(auto held, redis::read_job(backend, *connection, holder, redis::JobBytes::Read));
        // The holder finished between the script and this read; the jobs
        // already stored are found as their own key's holders next time.
        holder_gone = !held;
        if (held) out.push_back(std::move(*held));
      }
    }
    if (!holder_gone) return out;
  }
  return CoreError::invalid_input(fmt::format("{}: unique key contended across retries", contended));
}

}  // namespace

Result<Job> redis_insert_job(const RedisBackend& backend, NewJob request) {
  std::vector<NewJob> one;
  one.push_back(std::move(request));
  DROVEK_TRY_ASSIGN(auto jobs, store(backend, std::move(one), true));
  return std::move(jobs.front());
}

Result<std::vector<Job>> redis_enqueue_batch(const RedisBackend& backend, std::vector<NewJob> requests) {
  return store(backend, std::move(requests), false);
}

Result<Job> redis_enqueue_unique(const RedisBackend& backend, NewJob request) {
  std::vector<NewJob> one;
  one.push_back(std::move(request));
  DROVEK_TRY_ASSIGN(auto jobs, store_unique(backend, std::move(one), "enqueue_unique"));
  return std::move(jobs.front());
}

Result<std::vector<Job>> redis_enqueue_unique_batch(const RedisBackend& backend, std::vector<NewJob> requests) {
  return store_unique(backend, std::move(requests), "enqueue_unique_batch");
}

}  // namespace drovek
