#pragma once
// Making and moving jobs on the test Redis backend, for the job tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/storage/redis/job_claim.hpp"
#include "core/storage/redis/job_reads.hpp"
#include "core/storage/redis/job_store.hpp"
#include "core/time.hpp"
#include "support/redis_job_indexes.hpp"

namespace drovek::testing {

inline NewJob redis_new_job(std::string queue = "q", std::int32_t priority = 0,
                            std::int64_t scheduled_at = 1'000) {
  NewJob request;
  request.queue = std::move(queue);
  request.task_name = "task";
  request.payload = {1, 2, 3};
  request.priority = priority;
  request.scheduled_at = scheduled_at;
  return request;
}

inline Job redis_store(const RedisBackend& backend, NewJob request) {
  auto job = redis_insert_job(backend, std::move(request));
  EXPECT_TRUE(job.ok()) << job.error().to_string();
  return job.ok() ? *job : Job{};
}

// The next due job of queue "q" (of no namespace), claimed by "w1".
inline std::optional<Job> redis_claim(const RedisBackend& backend, const std::vector<std::string>& queues = {"q"},
                                      const std::optional<std::string>& namespace_ = std::nullopt) {
  auto job = redis_claim_next(backend, queues, now_ms(), namespace_, {}, std::string("w1"));
  EXPECT_TRUE(job.ok()) << job.error().to_string();
  return job.ok() ? *job : std::nullopt;
}

inline Job redis_stored(const RedisBackend& backend, const std::string& id) {
  auto job = redis_get_job(backend, id, std::nullopt);
  EXPECT_TRUE(job.ok() && job->has_value()) << id;
  return job.ok() && job->has_value() ? **job : Job{};
}

// An answer that must be a yes; an error fails the test.
inline bool redis_yes(const Result<bool>& answer) {
  EXPECT_TRUE(answer.ok()) << answer.error().to_string();
  return answer.ok() && *answer;
}

inline std::int64_t redis_count(const RedisBackend& backend, const redis::Command& command) {
  return redis_raw(backend, command).integer;
}

}  // namespace drovek::testing
