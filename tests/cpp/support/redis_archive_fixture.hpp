#pragma once
// Jobs written straight into a Redis store, keyed and indexed as the job
// road leaves them, and ways to look at what is left of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/redis/job_codec.hpp"
#include "support/redis_backend.hpp"

namespace drovek::testing {

// A job finished with `status` at `completed_at` (none for a job that never
// got one), with a payload and a result the listings must not carry.
inline Job finished_job(std::string id, JobStatus status, std::optional<std::int64_t> completed_at,
                        std::optional<std::string> namespace_ = std::nullopt) {
  Job job;
  job.id = std::move(id);
  job.queue = "default";
  job.task_name = "task";
  job.payload = {1, 2, 3};
  job.result = Bytes{4, 5};
  job.status = status;
  job.created_at = completed_at.value_or(1'000) - 100;
  job.scheduled_at = job.created_at;
  job.completed_at = completed_at;
  job.namespace_ = std::move(namespace_);
  return job;
}

// The record and every archived index entry, the archive time being
// completed_at (or `archived_at` for a job without one). `with_expiry`
// false leaves archived:expiry as an archive from before that index left it.
inline void put_archived(const RedisBackend& backend, const Job& job, std::optional<std::int64_t> archived_at = {},
                         bool with_expiry = true) {
  const std::int64_t at = job.completed_at ? *job.completed_at : archived_at.value_or(0);
  redis_raw(backend, {"SET", redis::archived_key(backend, job.id), redis::encode_job(job)});
  redis_raw(backend, {"SADD", redis::archived_status_set_key(backend, job.status), job.id});
  redis_raw(backend, {"SADD", redis::archived_by_queue_key(backend, job.queue), job.id});
  redis_raw(backend, {"ZADD", redis_key(backend, {"archived", "all"}), std::to_string(at), job.id});
  if (with_expiry && job.result_ttl_ms) {
    redis_raw(backend, {"ZADD", redis_key(backend, {"archived", "expiry"}), std::to_string(at + *job.result_ttl_ms),
                        job.id});
  }
}

// An active (Pending or Running) job's record and its indexes, as a store or
// a claim leaves them.
inline void put_active(const RedisBackend& backend, const Job& job) {
  redis_raw(backend, {"SET", redis::job_key(backend, job.id), redis::encode_job(job)});
  redis_raw(backend, {"SADD", redis::status_set_key(backend, job.status), job.id});
  redis_raw(backend, {"SADD", redis::by_queue_key(backend, job.queue), job.id});
  redis_raw(backend, {"SADD", redis::by_task_key(backend, job.task_name), job.id});
  redis_raw(backend, {"ZADD", redis_key(backend, {"jobs", "all"}), std::to_string(-job.created_at), job.id});
  if (job.status == JobStatus::Pending) {
    redis_raw(backend, {"ZADD", redis::queue_pending_key(backend, job.queue),
                        std::to_string(redis::pending_score(job.priority, job.scheduled_at)), job.id});
  }
}

// The members of a set or sorted set, sorted.
inline std::vector<std::string> members(const RedisBackend& backend, const std::string& key) {
  const auto type = redis_raw(backend, {"TYPE", key}).text;
  auto reply = type == "zset" ? redis_raw(backend, {"ZRANGE", key, "0", "-1"}) : redis_raw(backend, {"SMEMBERS", key});
  auto texts = redis::texts(reply);
  EXPECT_TRUE(texts.ok());
  std::vector<std::string> sorted = texts.ok() ? *texts : std::vector<std::string>{};
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

inline bool exists(const RedisBackend& backend, const std::string& key) {
  return redis_raw(backend, {"EXISTS", key}).integer == 1;
}

inline std::vector<std::string> ids_of(const std::vector<Job>& jobs) {
  std::vector<std::string> ids;
  for (const Job& job : jobs) ids.push_back(job.id);
  return ids;
}

}  // namespace drovek::testing
