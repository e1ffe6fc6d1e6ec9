#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/storage/dispatch/maintenance.hpp"
#include "support/claims.hpp"
#include "support/backends.hpp"

namespace drovek {
namespace {

using testing::new_job;

class StorageScans : public testing::StorageTest {
 protected:
  Job stored(const std::optional<std::string>& namespace_ = std::nullopt, std::int64_t timeout_ms = 1000) {
    NewJob request = new_job();
    request.namespace_ = namespace_;
    request.timeout_ms = timeout_ms;
    return store(request);
  }

  Job running(std::int64_t started_at, std::int64_t timeout_ms,
              const std::optional<std::string>& namespace_ = std::nullopt) {
    const Job job = stored(namespace_, timeout_ms);
    probe().force_running(job.id, started_at);
    return job;
  }

  void claim(const Job& job, const std::string& worker) {
    auto claimed = storage_claim_execution(backend(), job.id, claim_by(worker));
    ASSERT_TRUE(claimed.ok() && *claimed) << job.id;
  }

  std::vector<std::string> timed_out(std::int64_t now, const std::optional<std::string>& namespace_ = std::nullopt,
                                     const std::vector<std::string>& live = {}) {
    auto jobs = storage_list_running_jobs(backend(), now, live, namespace_);
    EXPECT_TRUE(jobs.ok()) << jobs.error().to_string();
    std::vector<std::string> ids;
    if (jobs.ok())
      for (const ClaimedJob& found : *jobs) ids.push_back(found.job.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // "job id=owner" per unclaimed running job, sorted; jobs without any claim
  // count when they started before `unclaimed_before`.
  std::vector<std::string> unclaimed(const std::vector<std::string>& live,
                                     const std::optional<std::string>& namespace_ = std::nullopt,
                                     std::int64_t unclaimed_before = 0) {
    auto found = storage_find_unclaimed_running_jobs(backend(), live, unclaimed_before, namespace_);
    EXPECT_TRUE(found.ok()) << found.error().to_string();
    std::vector<std::string> out;
    if (found.ok())
      for (const ClaimedJob& c : *found) out.push_back(c.job.id + "=" + c.owner);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_P(StorageScans, RunningJobsAreListedOnlyOnceTheirTimeOutHasPassed) {
  const Job job = running(1000, 500);
  const Job other_namespace = running(1000, 500, "tenant");
  const Job forever = running(1000, INT64_MAX);
  // A time-out of 0 or below means no deadline, not an immediate one.
  const Job no_deadline = running(1000, 0);
  const Job negative = running(1000, -5);
  stored();  // pending: never listed

  EXPECT_TRUE(timed_out(1500).empty());
  // Without a namespace, only the jobs that have none.
  EXPECT_EQ(timed_out(1501), std::vector<std::string>{job.id});
  EXPECT_EQ(timed_out(1501, "tenant"), std::vector<std::string>{other_namespace.id});
  // A time-out too large to add to the start never comes due.
  EXPECT_EQ(timed_out(INT64_MAX), std::vector<std::string>{job.id});
  (void)forever, (void)no_deadline, (void)negative;
}

// A live worker stops its own overrunning jobs; the sweep takes only those
// whose holder is gone or that have no holder at all.
TEST_P(StorageScans, ATimedOutJobHeldByALiveWorkerIsLeftToIt) {
  const Job held = running(1000, 500);
  const Job abandoned = running(1000, 500);
  const Job unheld = running(1000, 500);
  claim(held, "alive");
  claim(abandoned, "gone");
  std::vector<std::string> expected{abandoned.id, unheld.id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(timed_out(1501, std::nullopt, {"alive", "other"}), expected);
  expected.push_back(held.id);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(timed_out(1501, std::nullopt, {}), expected);
}

TEST_P(StorageScans, UnclaimedRunningJobsAreThoseClaimedByWorkersNotLive) {
  const Job orphan = running(1, 1'000'000);
  const Job kept = running(1, 1'000'000);
  const Job unclaimed_run = running(1, 1'000'000);
  const Job pending_claimed = stored();
  const Job other_namespace = running(1, 1'000'000, "tenant");
  claim(orphan, "dead");
  claim(kept, "alive");
  claim(pending_claimed, "dead");
  claim(other_namespace, "dead");
  (void)unclaimed_run;

  EXPECT_TRUE(unclaimed({}).empty());
  EXPECT_EQ(unclaimed({"alive"}), std::vector<std::string>{orphan.id + "=dead"});
  EXPECT_EQ(unclaimed({"alive"}, "tenant"), std::vector<std::string>{other_namespace.id + "=dead"});
  std::vector<std::string> all{orphan.id + "=dead", kept.id + "=alive"};
  std::sort(all.begin(), all.end());
  EXPECT_EQ(unclaimed({"someone else"}), all);
}

TEST_P(StorageScans, ARunningJobWithoutAnyClaimIsFoundOnceItsGraceHasPassed) {
  const Job lost = running(1000, 1'000'000);
  const Job starting = running(5000, 1'000'000);
  const Job tenant = running(1000, 1'000'000, "tenant");
  const Job held = running(1000, 1'000'000);
  claim(held, "alive");

  const std::vector<std::string> old_enough{lost.id + "="};
  // Found whether or not any worker is live, and only once started before
  // the cut-off: one just claimed gets its execution claim a moment later.
  EXPECT_EQ(unclaimed({}, std::nullopt, 5000), old_enough);
  EXPECT_EQ(unclaimed({"alive"}, std::nullopt, 5000), old_enough);
  EXPECT_EQ(unclaimed({"alive"}, "tenant", 5000), std::vector<std::string>{tenant.id + "="});
  EXPECT_EQ(unclaimed({"alive"}, std::nullopt, 1000), std::vector<std::string>{});
  (void)starting;
}

TEST_P(StorageScans, JobsClaimedByAnOwnerAreListedForItsRestart) {
  const Job mine = running(1000, 1'000'000);
  const Job theirs = running(1000, 1'000'000);
  const Job mine_elsewhere = running(1000, 1'000'000, "tenant");
  const Job mine_pending = stored();
  claim(mine, "w");
  claim(theirs, "other");
  claim(mine_elsewhere, "w");
  claim(mine_pending, "w");

  auto held = storage_list_running_jobs_claimed_by(backend(), "w", std::nullopt);
  ASSERT_TRUE(held.ok()) << held.error().to_string();
  std::vector<std::string> ids;
  for (const ClaimedJob& claimed : *held) ids.push_back(claimed.job.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, std::vector<std::string>{mine.id});
  auto confined = storage_list_running_jobs_claimed_by(backend(), "w", "tenant");
  ASSERT_TRUE(confined.ok());
  ASSERT_EQ(confined->size(), 1u);
  EXPECT_EQ(confined->front().job.id, mine_elsewhere.id);
}

TEST_P(StorageScans, ALongListOfLiveWorkersExcludesEachOfThem) {
  // More live workers than one statement takes: the owner of `kept` sits in
  // a later slice than the first.
  std::vector<std::string> live;
  for (int i = 0; i < 1200; ++i) live.push_back("worker-" + std::to_string(i));
  const Job kept = running(1, 1'000'000);
  const Job orphan = running(1, 1'000'000);
  claim(kept, "worker-900");
  claim(orphan, "worker-gone");

  EXPECT_EQ(unclaimed(live), std::vector<std::string>{orphan.id + "=worker-gone"});
}

DROVEK_STORAGE_SUITE(StorageScans);

}  // namespace
}  // namespace drovek
