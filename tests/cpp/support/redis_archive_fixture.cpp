/*
 * Builds jobs and writes them to Redis with raw commands, record and index entries together,
 * without going through the store's own operations. put_active and put_archived each collect their
 * commands in a list and send it in one go through redis_raw_all. The remaining helpers read keys
 * back in a sorted, comparable form.
 */
#include "support/redis_archive_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "core/storage/job_json.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/replies.hpp"
#include "support/redis_backend.hpp"

namespace drovek::testing {

namespace {

// A job of a namespace is counted in its namespace's sets, active or
// archived alike.
void add_namespace_counts(std::vector<redis::Command>& commands, const RedisBackend& backend, const Job& job) {
  // A job without a namespace gets no count entries at all.
  if (!job.namespace_) return;
  commands.push_back({"SADD", redis::namespace_count_key(backend, *job.namespace_, job.queue, job.status), job.id});
  commands.push_back({"SADD", redis::namespace_queues_key(backend, *job.namespace_), job.queue});
}

}  // namespace

Job finished_job(std::string id, JobStatus status, std::optional<std::int64_t> completed_at,
                 std::optional<std::string> namespace_) {
  Job job;
  job.id = std::move(id);
  job.queue = "default";
  job.task_name = "task";
  job.payload = {1, 2, 3};
  job.result = Bytes{4, 5};
  job.status = status;
  // Creation lies 100 ms before completion: completed_at 5,000 gives 4,900, and a job without one
  // gets 900.
  job.created_at = completed_at.value_or(1'000) - 100;
  job.scheduled_at = job.created_at;
  job.completed_at = completed_at;
  job.namespace_ = std::move(namespace_);
  return job;
}

void put_archived(const RedisBackend& backend, const Job& job, std::optional<std::int64_t> archived_at,
                  bool with_expiry) {
  // The job's own completion time wins over archived_at; with neither, the job is archived at time
  // 0.
  const std::int64_t at = job.completed_at ? *job.completed_at : archived_at.value_or(0);
  std::vector<redis::Command> commands = {
      {"SET", redis::archived_key(backend, job.id), job_to_json(job)},
      {"SADD", redis::archived_status_set_key(backend, job.status), job.id},
      {"SADD", redis::archived_by_queue_key(backend, job.queue), job.id},
      {"ZADD", redis_key(backend, {"archived", "all"}), std::to_string(at), job.id},
  };
  add_namespace_counts(commands, backend, job);
  // The expiry score is an absolute time: archived at 5,000 with a result_ttl_ms of 1,000 gives
  // 6,000. A job without a TTL gets no entry, whatever with_expiry says.
  if (with_expiry && job.result_ttl_ms) {
    commands.push_back(
        {"ZADD", redis_key(backend, {"archived", "expiry"}), std::to_string(at + *job.result_ttl_ms), job.id});
  }
  redis_raw_all(backend, commands);
}

void put_active(const RedisBackend& backend, const Job& job) {
  // jobs:all is scored by the negated creation time, so an ascending range lists the newest job
  // first: -2,000 sorts before -1,000.
  std::vector<redis::Command> commands = {
      {"SET", redis::job_key(backend, job.id), job_to_json(job)},
      {"SADD", redis::status_set_key(backend, job.status), job.id},
      {"SADD", redis::by_queue_key(backend, job.queue), job.id},
      {"SADD", redis::by_task_key(backend, job.task_name), job.id},
      {"ZADD", redis_key(backend, {"jobs", "all"}), std::to_string(-job.created_at), job.id},
  };
  add_namespace_counts(commands, backend, job);
  // Only a Pending job is due; a Running one must not stand in the pending set, or it could be
  // claimed again.
  if (job.status == JobStatus::Pending) {
    commands.push_back({"ZADD", redis::queue_pending_key(backend, job.queue, job.namespace_),
                        std::to_string(redis::pending_score(job.priority, job.scheduled_at)), job.id});
  }
  redis_raw_all(backend, commands);
}

// Asks for the key's type first, because Redis answers SMEMBERS on a sorted set with an error. A
// missing key has type "none", takes the SMEMBERS branch and reads as empty.
std::vector<std::string> members(const RedisBackend& backend, const std::string& key) {
  const auto type = redis_raw(backend, {"TYPE", key}).text;
  auto reply = type == "zset" ? redis_raw(backend, {"ZRANGE", key, "0", "-1"}) : redis_raw(backend, {"SMEMBERS", key});
  auto texts = redis::texts(reply);
  EXPECT_TRUE(texts.ok());
  std::vector<std::string> sorted = texts.ok() ? *texts : std::vector<std::string>{};
  // Sets have no order and sorted sets come by score, so sorting by text lets a test compare
  // against a fixed list.
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

bool exists(const RedisBackend& backend, const std::string& key) {
  return redis_raw(backend, {"EXISTS", key}).integer == 1;
}

std::vector<std::string> ids_of(const std::vector<Job>& jobs) {
  std::vector<std::string> ids;
  for (const Job& job : jobs) ids.push_back(job.id);
  return ids;
}

}  // namespace drovek::testing
