// The end of a run: each outcome is one call that writes the job's move
// together with its execution claim's release, its task metric and, for a
// failure, its attempt error, all or nothing.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/storage/dispatch/outcomes.hpp"
#include "support/backends.hpp"

namespace drovek {
namespace {

using testing::JobErrorRow;
using testing::JobPlace;
using testing::MetricRow;
using testing::new_job;

constexpr const char* kUnknownJob = "01890000-0000-7000-8000-000000000000";

class StorageOutcomes : public testing::StorageTest {
 protected:
  // A job of `queue` as a worker runs it: Running, its execution claim
  // held by "w1".
  Job running(const std::string& queue, const std::optional<std::string>& namespace_ = std::nullopt,
              const std::optional<std::string>& metadata = std::nullopt) {
    NewJob request = new_job(queue);
    request.namespace_ = namespace_;
    request.metadata = metadata;
    const Job job = store(request);
    EXPECT_EQ(claim(queue).id, job.id);
    EXPECT_TRUE(*storage_claim_execution(backend(), job.id, "w1"));
    return get(job.id);
  }
  static FailedAttempt attempt(const std::string& job_id, std::int32_t number = 2) {
    return FailedAttempt{job_id, "task", "boom", number, 7};
  }
  // "job_id attempt error" for every attempt error written.
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const JobErrorRow& row : probe().job_errors())
      out.push_back(row.job_id + " " + std::to_string(row.attempt) + " " + row.error);
    return out;
  }
};

TEST_P(StorageOutcomes, ARetryOfAJobThatIsGoneStillStoresItsAttempt) {
  ASSERT_TRUE(*storage_claim_execution(backend(), kUnknownJob, "w1"));
  auto stored = storage_fail_attempt(backend(), attempt(kUnknownJob, 1), RetryAt{now_ms()}, std::nullopt);
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  EXPECT_FALSE(stored->retried);
  EXPECT_FALSE(stored->job.has_value());
  EXPECT_TRUE(probe().jobs(JobPlace::Live).empty());
  EXPECT_TRUE(probe().claims().empty());
  EXPECT_EQ(errors(), std::vector<std::string>{std::string(kUnknownJob) + " 1 boom"});
  EXPECT_EQ(metrics_of(kUnknownJob).size(), 1u);
}

// A failure stored by a scheduler of another namespace neither writes the
// job's attempt error nor moves it; the job's own namespace does both.
TEST_P(StorageOutcomes, AttemptErrorsAreWrittenOnlyWhereTheJobIsVisible) {
  for (const AfterFailure& after : {AfterFailure{RetryAt{1}}, AfterFailure{DeadLetterMove{}}}) {
    const bool retry = std::holds_alternative<RetryAt>(after);
    SCOPED_TRACE(retry ? "retry" : "dead letter");
    open_fresh_store();
    const Job job = running("e", "ns");

    auto foreign = storage_fail_attempt(backend(), attempt(job.id, 1), after, "other");
    ASSERT_TRUE(foreign.ok()) << foreign.error().to_string();
    EXPECT_FALSE(foreign->job.has_value());
    EXPECT_FALSE(foreign->retried);
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(get(job.id).status, JobStatus::Running);
    EXPECT_EQ(get(job.id).retry_count, 0);
    EXPECT_TRUE(probe().dead_letters().empty());

    auto own = storage_fail_attempt(backend(), attempt(job.id, 1), after, "ns");
    ASSERT_TRUE(own.ok()) << own.error().to_string();
    ASSERT_TRUE(own->job.has_value());
    EXPECT_EQ(own->retried, retry);
    EXPECT_EQ(errors(), std::vector<std::string>{job.id + " 1 boom"});
    EXPECT_EQ(get(job.id).status, retry ? JobStatus::Pending : JobStatus::Dead);
    EXPECT_EQ(probe().dead_letters().size(), retry ? 0u : 1u);
  }
}

TEST_P(StorageOutcomes, ASingleCompletionIsTheCompletionOfOneJob) {
  const Job job = running("single", "a");
  auto elsewhere = storage_complete_jobs(backend(), {{job.id, "task", Bytes{7}, 11}}, "b");
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error().to_string(), "job not found: " + job.id);
  EXPECT_TRUE(is_live(job.id));
  EXPECT_EQ(probe().claims().size(), 1u);

  ASSERT_TRUE(storage_complete_jobs(backend(), {{job.id, "task", Bytes{7}, 11}}, "a").ok());
  EXPECT_FALSE(is_live(job.id));
  const Job done = get(job.id);
  EXPECT_EQ(done.status, JobStatus::Complete);
  EXPECT_EQ(done.result, Bytes{7});
  EXPECT_TRUE(done.completed_at.has_value());
  EXPECT_TRUE(probe().claims().empty());
  const auto metrics = metrics_of(job.id);
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_TRUE(metrics[0].succeeded);
  EXPECT_EQ(metrics[0].wall_time_ns, 11);
  EXPECT_EQ(metrics[0].namespace_, "a");
}

// Each outcome appends a metric of its own, stamped when it was stored.
TEST_P(StorageOutcomes, EveryOutcomeAppendsOneMetric) {
  const std::int64_t before = now_ms();
  const Job completed = running("m", "ns");
  const Job retried = running("m");
  const Job dead = running("m");
  const Job stopped = running("m");
  ASSERT_TRUE(storage_complete_jobs(backend(), {{completed.id, "t", std::nullopt, 1500}}, std::nullopt).ok());
  ASSERT_TRUE(storage_fail_attempt(backend(), attempt(retried.id), RetryAt{1}, std::nullopt).ok());
  ASSERT_TRUE(storage_fail_attempt(backend(), attempt(dead.id), DeadLetterMove{}, std::nullopt).ok());
  ASSERT_TRUE(storage_cancel_run(backend(), CancelledRun{stopped.id, "t", 3}, std::nullopt).ok());

  const auto metrics = probe().metrics();
  ASSERT_EQ(metrics.size(), 4u);
  std::set<std::string> ids;
  for (const MetricRow& metric : metrics) {
    ids.insert(metric.id);
    EXPECT_GE(metric.recorded_at, before);
    EXPECT_EQ(metric.memory_bytes, 0);
    EXPECT_EQ(metric.succeeded, metric.job_id == completed.id) << metric.job_id;
  }
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(metrics_of(completed.id)[0].namespace_, "ns");
  EXPECT_EQ(metrics_of(completed.id)[0].wall_time_ns, 1500);
  EXPECT_EQ(metrics_of(retried.id)[0].namespace_, std::nullopt);
}

DROVEK_STORAGE_SUITE(StorageOutcomes);

}  // namespace
}  // namespace drovek
