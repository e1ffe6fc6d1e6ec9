// A namespace's counts follow its jobs through every move (store, claim,
// success, retry, dead letter with its cascade, put back, cancel, expiry,
// purge of a queue, replay, archive and deletion), store-wide, per queue and
// by queue, with the running jobs of its task; beside another namespace's
// jobs and jobs of none in the same queue, which they never count.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/storage/dispatch/claims.hpp"
#include "core/storage/dispatch/history.hpp"
#include "core/storage/dispatch/jobs.hpp"
#include "core/storage/dispatch/listings.hpp"
#include "core/storage/dispatch/maintenance.hpp"
#include "core/storage/dispatch/outcomes.hpp"
#include "core/time.hpp"
#include "support/backends.hpp"
#include "support/claims.hpp"

namespace drovek {
namespace {

using testing::new_job;
using ByQueue = std::unordered_map<std::string, QueueStats>;

class StorageNamespaceCounts : public testing::StorageTest {
 protected:
  // Jobs of one queue differ here in namespace and priority; the priority fixes which of them a
  // later claim takes.
  Job stored(const std::string& queue, const std::optional<std::string>& namespace_, std::int32_t priority = 0) {
    NewJob request = new_job(queue, priority);
    request.namespace_ = namespace_;
    return store(std::move(request));
  }

  // The namespace's counts every way they are read, and its running jobs of
  // the task.
  void expect_counts(const std::string& namespace_, const ByQueue& by_queue) {
    // The store-wide total is summed from the per-queue expectation, so a step states its counts
    // once and the different reads cannot be given expectations that disagree.
    QueueStats total;
    for (const auto& [queue, counts] : by_queue) {
      total.pending += counts.pending;
      total.running += counts.running;
      total.completed += counts.completed;
      total.failed += counts.failed;
      total.dead += counts.dead;
      total.cancelled += counts.cancelled;
      auto one = storage_stats_by_queue(backend(), queue, namespace_);
      // A fatal failure leaves this helper but not the test, so the steps that follow still run.
      ASSERT_TRUE(one.ok()) << one.error().to_string();
      EXPECT_EQ(*one, counts) << queue;
    }
    auto whole = storage_stats(backend(), namespace_);
    ASSERT_TRUE(whole.ok()) << whole.error().to_string();
    EXPECT_EQ(*whole, total);
    auto all = storage_stats_all_queues(backend(), namespace_);
    ASSERT_TRUE(all.ok()) << all.error().to_string();
    // Compares the whole map, so a queue that should be absent, or one missing although it holds
    // just cancelled jobs, fails here.
    EXPECT_EQ(*all, by_queue);
    auto running = storage_count_running_by_task(backend(), "task", namespace_);
    ASSERT_TRUE(running.ok()) << running.error().to_string();
    EXPECT_EQ(*running, total.running);
  }

  void fail(const Job& job, const AfterFailure& after) {
    // The attempt is stored under the job's own namespace, since a failure stored from another one
    // would leave the job where it is.
    auto failed = storage_fail_attempt(backend(), FailedAttempt{job.id, "task", "boom", job.retry_count, 7}, after,
                                       job.namespace_);
    ASSERT_TRUE(failed.ok()) << failed.error().to_string();
  }
};

TEST_P(StorageNamespaceCounts, FollowEveryMoveOfTheNamespacesJobs) {
  const std::int64_t now = now_ms();
  // Claimed in this order: priority first.
  const Job done = stored("a", "t", 9);
  // Claimed twice: first to be retried, then, being due again with the highest remaining priority,
  // to be dead-lettered.
  const Job doomed = stored("a", "t", 8);
  const Job put_back = stored("a", "t", 7);
  const Job cancelled = stored("a", "t");
  NewJob expiring = new_job("a");
  expiring.namespace_ = "t";
  // The one job with an expiry, which is why the expiry step below, run as of two minutes ahead,
  // must report exactly one.
  expiring.expires_at = now + 60'000;
  const Job expired = store(expiring);
  NewJob waiting = new_job("a");
  waiting.namespace_ = "t";
  // Counted as pending although it cannot be claimed yet, which brings queue "a" to six pending
  // jobs at the start.
  waiting.depends_on = {doomed.id};
  store(waiting);
  // Alone in queue "b", because the purge below takes no namespace and would reach other jobs
  // there.
  const Job purged = stored("b", "t");
  // Beside them: another namespace's jobs, one running, and one of none.
  stored("a", "u");
  // The higher priority makes the claim take this job, which leaves "u" with one pending and one
  // running.
  stored("a", "u", 9);
  EXPECT_EQ(claim("a", "u").namespace_, "u");
  stored("a", std::nullopt);
  const ByQueue other{{"a", {1, 1, 0, 0, 0, 0}}};

  // The steps share one store and their counts build on each other, so they cannot be reordered.
  // Checking "u" after every move shows that nothing leaks into another namespace.
  const auto step = [&](const char* what, const std::function<void()>& move, const ByQueue& counts) {
    SCOPED_TRACE(what);
    move();
    expect_counts("t", counts);
    expect_counts("u", other);
  };
  step("stored", [] {}, {{"a", {6, 0, 0, 0, 0, 0}}, {"b", {1, 0, 0, 0, 0, 0}}});
  step("claimed", [&] { EXPECT_EQ(claim("a", "t").id, done.id); },
       {{"a", {5, 1, 0, 0, 0, 0}}, {"b", {1, 0, 0, 0, 0, 0}}});
  step("completed",
       [&] { ASSERT_TRUE(storage_complete_jobs(backend(), {JobSuccess{done.id, "task", Bytes{1}}}, "t").ok()); },
       {{"a", {5, 0, 1, 0, 0, 0}}, {"b", {1, 0, 0, 0, 0, 0}}});
  // Claiming and retrying cancel out in the counts, and retrying at now keeps the job claimable
  // for the next step.
  step("retried", [&] { fail(claim("a", "t"), RetryAt{now}); },
       {{"a", {5, 0, 1, 0, 0, 0}}, {"b", {1, 0, 0, 0, 0, 0}}});
  // Its dependent ends Cancelled with it.
  step("dead", [&] { fail(claim("a", "t"), DeadLetterMove{}); },
       {{"a", {3, 0, 1, 0, 1, 1}}, {"b", {1, 0, 0, 0, 0, 0}}});
  step("put back",
       [&] {
         const Job claimed = claim("a", "t");
         EXPECT_EQ(claimed.id, put_back.id);
         ASSERT_TRUE(storage_unclaim_job(backend(), claimed.id, now).ok());
       },
       {{"a", {3, 0, 1, 0, 1, 1}}, {"b", {1, 0, 0, 0, 0, 0}}});
  step("cancelled", [&] { EXPECT_TRUE(*storage_cancel_job(backend(), cancelled.id, "t")); },
       {{"a", {2, 0, 1, 0, 1, 2}}, {"b", {1, 0, 0, 0, 0, 0}}});
  // Expiry ends a job as cancelled: pending falls from 2 to 1 and cancelled rises from 2 to 3.
  step("expired", [&] { EXPECT_EQ(*storage_expire_pending_jobs(backend(), now + 120'000, "t"), 1u); },
       {{"a", {1, 0, 1, 0, 1, 3}}, {"b", {1, 0, 0, 0, 0, 0}}});
  step("purged", [&] { EXPECT_EQ(*storage_purge_queue(backend(), "b"), 1u); },
       {{"a", {1, 0, 1, 0, 1, 3}}, {"b", {0, 0, 0, 0, 0, 1}}});
  // A replay adds a pending job and leaves the completed one counted, so pending rises to 2 while
  // completed stays at 1.
  step("replayed", [&] { EXPECT_TRUE(storage_replay_job(backend(), done.id, "t")->has_value()); },
       {{"a", {2, 0, 1, 0, 1, 3}}, {"b", {0, 0, 0, 0, 0, 1}}});
  step("archived and deleted",
       [&] {
         // The clock is read again, since jobs finished after the instant taken at the start and
         // must lie before the cutoff. The purge then removes the one completed job and leaves
         // dead and cancelled as they were.
         ASSERT_TRUE(storage_archive_old_jobs(backend(), now_ms() + 1).ok());
         EXPECT_EQ(*storage_purge_completed(backend(), now_ms() + 1), 1u);
       },
       {{"a", {2, 0, 0, 0, 1, 3}}, {"b", {0, 0, 0, 0, 0, 1}}});
  EXPECT_EQ(get(expired.id).status, JobStatus::Cancelled);
  EXPECT_EQ(get(purged.id).status, JobStatus::Cancelled);
}

DROVEK_STORAGE_SUITE(StorageNamespaceCounts);

}  // namespace
}  // namespace drovek
