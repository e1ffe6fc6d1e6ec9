// Jobs on Redis under concurrent callers: claims from several threads take
// each job once, and a cancel racing a claim never cancels a job that runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "core/storage/redis/job_claim.hpp"
#include "core/storage/redis/job_control.hpp"
#include "core/storage/redis/job_store.hpp"
#include "core/time.hpp"
#include "support/claims.hpp"
#include "support/redis_backend.hpp"
#include "support/redis_job_indexes.hpp"
#include "support/redis_jobs.hpp"

namespace drovek {
namespace {

using testing::redis_new_job;
using testing::redis_stored;

TEST(RedisJobsConcurrency, FourClaimersTakeEachJobOnce) {
  DROVEK_OPEN_REDIS(backend);
  std::vector<NewJob> requests(500, redis_new_job());
  ASSERT_TRUE(redis_enqueue_batch(backend, requests).ok());

  std::mutex mutex;
  std::map<std::string, int> claims;
  std::atomic<int> failures{0};
  std::vector<std::thread> claimers;
  for (int t = 0; t < 4; ++t) {
    claimers.emplace_back([&, t] {
      const std::string owner = "w" + std::to_string(t);
      for (;;) {
        // Single claims and batches mixed, as workers of both kinds would.
        auto batch = redis_claim_batch(backend, {"q"}, now_ms(), std::nullopt, t % 2 == 0 ? 1 : 7, {}, claim_by(owner));
        if (!batch.ok()) {
          ++failures;
          return;
        }
        if (batch->empty()) return;
        std::lock_guard lock(mutex);
        for (const Job& job : *batch) ++claims[job.id];
      }
    });
  }
  for (std::thread& claimer : claimers) claimer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(claims.size(), 500u);
  for (const auto& [id, count] : claims) EXPECT_EQ(count, 1) << id;
  EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
}

TEST(RedisJobsConcurrency, ACancelRacingAClaimNeverCancelsARunningJob) {
  DROVEK_OPEN_REDIS(backend);
  constexpr int kJobs = 300;
  std::vector<NewJob> requests(kJobs, redis_new_job());
  auto stored = redis_enqueue_batch(backend, requests);
  ASSERT_TRUE(stored.ok());

  std::map<std::string, bool> claimed, cancelled;
  std::thread claimer([&] {
    for (;;) {
      auto job = redis_claim_next(backend, {"q"}, now_ms(), std::nullopt, {}, claim_by(std::string("w1")));
      ASSERT_TRUE(job.ok());
      if (!job->has_value()) return;
      claimed[(*job)->id] = true;
    }
  });
  std::thread canceller([&] {
    // From the newest, so that the two meet in the middle.
    for (auto job = stored->rbegin(); job != stored->rend(); ++job) {
      auto answer = redis_cancel_job(backend, job->id, std::nullopt);
      ASSERT_TRUE(answer.ok());
      cancelled[job->id] = *answer;
    }
  });
  claimer.join();
  canceller.join();

  for (const Job& job : *stored) {
    const Job now = redis_stored(backend, job.id);
    EXPECT_NE(claimed[job.id], cancelled[job.id]) << "each job is claimed or cancelled, not both: " << job.id;
    EXPECT_EQ(now.status, claimed[job.id] ? JobStatus::Running : JobStatus::Cancelled) << job.id;
  }
  // The race was run: both sides won some jobs.
  EXPECT_GT(claimed.size(), 0u);
  EXPECT_GT(std::count_if(cancelled.begin(), cancelled.end(), [](const auto& entry) { return entry.second; }), 0);
  EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
}

}  // namespace
}  // namespace drovek
