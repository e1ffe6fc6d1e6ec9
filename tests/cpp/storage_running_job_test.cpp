/*
 * Checks the storage calls that touch a job around its run: progress updates, cancel requests,
 * unclaiming and the count of running jobs. Tests put jobs in with store_in, call claim where a
 * job must be Running, then compare what the dispatch call returns or what get reads back. The
 * suite is parameterized by backend, and the one expectation that differs between stores is the
 * cancel flag after completion.
 */
#include <gtest/gtest.h>

#include "core/storage/dispatch/outcomes.hpp"
#include "support/backends.hpp"

namespace drovek {
namespace {

using testing::new_job;

class StorageRunningJob : public testing::StorageTest {
 protected:
  Job store_in(const std::string& queue, std::optional<std::string> ns, std::string task = "task") {
    NewJob request = new_job(queue);
    request.namespace_ = std::move(ns);
    request.task_name = std::move(task);
    return store(std::move(request));
  }
};

TEST_P(StorageRunningJob, ProgressIsCheckedForRangeAndVisibility) {
  // The job is never claimed here, so progress is accepted without a run.
  const Job job = store_in("p", "ns");
  struct Case {
    std::int32_t progress;
    std::optional<std::string> ns;
    std::string id;
    std::string error;  // empty: accepted
  };
  // Order matters: 100 is the last accepted value, so a 50 written by either refused call after it
  // would show in the final check. A foreign namespace gets the same error as a missing id.
  const std::vector<Case> cases{
      {-1, std::nullopt, job.id, "progress must be between 0 and 100"},
      {101, std::nullopt, job.id, "progress must be between 0 and 100"},
      {0, std::nullopt, job.id, ""},
      {100, "ns", job.id, ""},
      {50, "other", job.id, "job not found: " + job.id},
      {50, std::nullopt, "missing", "job not found: missing"},
  };
  for (const Case& c : cases) {
    auto done = storage_update_progress(backend(), c.id, c.progress, c.ns);
    EXPECT_EQ(done.ok() ? "" : done.error().to_string(), c.error) << c.progress;
    if (done.ok()) {
      EXPECT_EQ(get(job.id).progress, c.progress);
    }
  }
  EXPECT_EQ(get(job.id).progress, 100);  // refused calls left it alone
}

TEST_P(StorageRunningJob, CancelRequestFollowsTheStoredFlag) {
  const Job job = store_in("c", "ns");
  EXPECT_FALSE(*storage_is_cancel_requested(backend(), job.id, std::nullopt));
  EXPECT_FALSE(*storage_request_cancel(backend(), job.id, std::nullopt));  // Pending: not asked
  claim("c", "ns");
  ASSERT_TRUE(*storage_request_cancel(backend(), job.id, "ns"));
  EXPECT_TRUE(*storage_is_cancel_requested(backend(), job.id, std::nullopt));
  EXPECT_TRUE(*storage_is_cancel_requested(backend(), job.id, "ns"));
  EXPECT_FALSE(*storage_is_cancel_requested(backend(), job.id, "other"));
  EXPECT_FALSE(*storage_is_cancel_requested(backend(), "missing", std::nullopt));
  ASSERT_TRUE(storage_complete_jobs(backend(), {{job.id, "task", std::nullopt, 1}}, std::nullopt).ok());
  // The SQL stores consult the live job only; on Redis a request outlives
  // the run that did not heed it.
  EXPECT_EQ(*storage_is_cancel_requested(backend(), job.id, std::nullopt), on_redis());
}

TEST_P(StorageRunningJob, UnclaimPutsTheJobBackDueAtTheGivenTime) {
  const Job job = store_in("u", std::nullopt);
  claim("u");
  // 12345 is far in the past, so reading it back shows the time is stored as given, not raised to
  // the present.
  ASSERT_TRUE(storage_unclaim_job(backend(), job.id, 12345).ok());
  const Job unclaimed = get(job.id);
  EXPECT_EQ(unclaimed.status, JobStatus::Pending);
  EXPECT_EQ(unclaimed.scheduled_at, 12345);
  EXPECT_FALSE(unclaimed.started_at.has_value());
  // Giving a claim back does not use up a retry.
  EXPECT_EQ(unclaimed.retry_count, 0);
  EXPECT_EQ(storage_unclaim_job(backend(), "missing", 1).error().to_string(), "job not found: missing");
}

TEST_P(StorageRunningJob, RunningCountsPerTaskAndNamespace) {
  store_in("r", "a", "t");
  store_in("r", std::nullopt, "t");
  store_in("r", "a", "t");
  store_in("r", "a", "other");  // left Pending: claims go oldest first
  store_in("r", "a", "t");
  // The two claims in "a" take the first and third jobs stored; the third claim takes the one
  // without a namespace. That makes 3 overall and 2 in "a".
  claim("r", "a");
  claim("r", "a");
  claim("r");
  const auto count = [&](const std::string& task, std::optional<std::string> ns) {
    auto n = storage_count_running_by_task(backend(), task, ns);
    EXPECT_TRUE(n.ok());
    // No expected count is -1, so a failed call also fails the comparison.
    return n.ok() ? *n : -1;
  };
  EXPECT_EQ(count("t", std::nullopt), 3);
  EXPECT_EQ(count("t", "a"), 2);
  EXPECT_EQ(count("other", std::nullopt), 0);
  EXPECT_EQ(count("missing", std::nullopt), 0);
}

DROVEK_STORAGE_SUITE(StorageRunningJob);

}  // namespace
}  // namespace drovek
