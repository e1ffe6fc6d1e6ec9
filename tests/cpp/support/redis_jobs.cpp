/*
 * Runs the backend's own insert, claim and read calls for the job tests, turning a failed call
 * into a recorded test failure and an empty value, so the test goes on to its next line instead of
 * stopping there.
 */
#include "support/claims.hpp"
#include "support/redis_jobs.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "core/storage/redis/job_claim.hpp"
#include "core/storage/redis/job_reads.hpp"
#include "core/storage/redis/job_store.hpp"
#include "core/time.hpp"
#include "support/redis_backend.hpp"

namespace drovek::testing {

NewJob redis_new_job(std::string queue, std::int32_t priority, std::int64_t scheduled_at) {
  NewJob request;
  request.queue = std::move(queue);
  request.task_name = "task";
  request.payload = {1, 2, 3};
  request.priority = priority;
  request.scheduled_at = scheduled_at;
  return request;
}

Job redis_store(const RedisBackend& backend, NewJob request) {
  auto job = redis_insert_job(backend, std::move(request));
  EXPECT_TRUE(job.ok()) << job.error().to_string();
  return job.ok() ? *job : Job{};
}

std::optional<Job> redis_claim(const RedisBackend& backend, const std::vector<std::string>& queues,
                               const std::optional<std::string>& namespace_) {
  // The clock is the real one, so the default scheduled_at of 1000 lies far in the past and such a
  // job is due at once.
  auto job = redis_claim_next(backend, queues, now_ms(), namespace_, {}, claim_by(std::string("w1")));
  // Nothing to claim is a plain nullopt and no failure.
  EXPECT_TRUE(job.ok()) << job.error().to_string();
  return job.ok() ? *job : std::nullopt;
}

Job redis_stored(const RedisBackend& backend, const std::string& id) {
  auto job = redis_get_job(backend, id, std::nullopt);
  // A missing job fails the test just as an error does.
  EXPECT_TRUE(job.ok() && job->has_value()) << id;
  return job.ok() && job->has_value() ? **job : Job{};
}

bool redis_yes(const Result<bool>& answer) {
  EXPECT_TRUE(answer.ok()) << answer.error().to_string();
  return answer.ok() && *answer;
}

std::int64_t redis_count(const RedisBackend& backend, const redis::Command& command) {
  return redis_raw(backend, command).integer;
}

}  // namespace drovek::testing
