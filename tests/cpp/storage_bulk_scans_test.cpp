#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/storage/dispatch/maintenance.hpp"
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
    auto claimed = storage_claim_execution(backend(), job.id, worker);
    ASSERT_TRUE(claimed.ok() && *claimed) << job.id;
  }

  std::vector<std::string> timed_out(std::int64_t now, const std::optional<std::string>& namespace_ = std::nullopt) {
    auto jobs = storage_list_running_jobs(backend(), now, namespace_);
    EXPECT_TRUE(jobs.ok()) << jobs.error().to_string();
    std::vector<std::string> ids;
    if (jobs.ok())
      for (const Job& job : *jobs) ids.push_back(job.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // "job id=owner" per unclaimed running job, sorted.
  std::vector<std::string> unclaimed(const std::vector<std::string>& live,
                                     const std::optional<std::string>& namespace_ = std::nullopt) {
    auto found = storage_find_unclaimed_running_jobs(backend(), live, namespace_);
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
  stored();  // pending: never listed

  EXPECT_TRUE(timed_out(1500).empty());
  std::vector<std::string> both{job.id, other_namespace.id};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(timed_out(1501), both);
  EXPECT_EQ(timed_out(1501, "tenant"), std::vector<std::string>{other_namespace.id});
  // A time-out too large to add to the start never comes due.
  EXPECT_EQ(timed_out(INT64_MAX), both);
  (void)forever;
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
  std::vector<std::string> both{orphan.id + "=dead", other_namespace.id + "=dead"};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(unclaimed({"alive"}), both);
  EXPECT_EQ(unclaimed({"alive"}, "tenant"), std::vector<std::string>{other_namespace.id + "=dead"});
  std::vector<std::string> all{orphan.id + "=dead", kept.id + "=alive", other_namespace.id + "=dead"};
  std::sort(all.begin(), all.end());
  EXPECT_EQ(unclaimed({"someone else"}), all);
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
