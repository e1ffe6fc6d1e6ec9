// Jobs waiting for dependencies are kept out of the claim until their last
// dependency completes, on every path that stores a job, and no race between
// completions, or between a completion and an enqueue, leaves one waiting
// for good.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/dispatch/outcomes.hpp"
#include "support/backends.hpp"
#include "support/processes.hpp"

namespace drovek {
namespace {

using testing::new_job;

class StorageDependencyWait : public testing::StorageTest {
 protected:
  void complete(const Job& job, const StorageBackend& on) {
    auto done = storage_complete_jobs(on, {{job.id, job.task_name, std::nullopt, 1}}, std::nullopt);
    ASSERT_TRUE(done.ok()) << done.error().to_string();
  }

  // Everything claimable in `queue` now, claimed.
  std::vector<std::string> claim_all(const std::string& queue) {
    auto claimed = storage_claim_batch(backend(), {queue}, now_ms(), std::nullopt, 100'000, {});
    EXPECT_TRUE(claimed.ok()) << claimed.error().to_string();
    std::vector<std::string> ids;
    if (claimed.ok())
      for (const Job& job : *claimed) ids.push_back(job.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

using Store = std::function<Result<Job>(const StorageBackend&, NewJob)>;

TEST_P(StorageDependencyWait, ADependentBecomesClaimableWhenItsLastDependencyCompletes) {
  const std::pair<const char*, Store> paths[] = {
      {"insert", [](const StorageBackend& b, NewJob r) { return storage_insert_job(b, std::move(r)); }},
      {"unique", [](const StorageBackend& b, NewJob r) {
         r.unique_key = r.queue;
         return storage_enqueue_unique(b, std::move(r));
       }},
      {"batch", [](const StorageBackend& b, NewJob r) -> Result<Job> {
         DROVEK_TRY_ASSIGN(auto jobs, storage_enqueue_batch(b, {std::move(r)}));
         return jobs.at(0);
       }},
  };
  for (const auto& [name, store_with] : paths) {
    SCOPED_TRACE(name);
    open_fresh_store();
    const Job a = store(new_job("deps"));
    const Job b = store(new_job("deps"));
    NewJob request = new_job("waiting", 10);
    request.depends_on = {a.id, b.id};
    auto waiting = store_with(backend(), request);
    ASSERT_TRUE(waiting.ok()) << waiting.error().to_string();
    const Job free_job = store(new_job("waiting", 0));

    // The higher-priority waiting job is passed over, not claimed.
    EXPECT_EQ(claim_all("waiting"), std::vector<std::string>{free_job.id});
    complete(claim("deps"), backend());
    EXPECT_TRUE(claim_all("waiting").empty());
    complete(claim("deps"), backend());
    EXPECT_EQ(claim_all("waiting"), std::vector<std::string>{waiting->id});
    // What the job reads as is unchanged by its wait.
    EXPECT_TRUE(get(waiting->id).has_deps);

    // Behind a dependency that already completed, nothing to wait for.
    NewJob after = new_job("late");
    after.depends_on = {a.id};
    auto late = store_with(backend(), after);
    ASSERT_TRUE(late.ok()) << late.error().to_string();
    EXPECT_EQ(claim_all("late"), std::vector<std::string>{late->id});
  }
}

// Dependents sharing dependencies in a ring, each dependency completed by
// whichever of four processes claims it: the last two dependencies of a job
// complete at once in different processes, and each must still see the
// other's completion.
TEST_P(StorageDependencyWait, CompletionsRacingOverSharedDependentsReleaseEveryOne) {
  constexpr int kRing = 60;
  constexpr int kProcesses = 4;
  std::vector<Job> roots;
  for (int i = 0; i < kRing; ++i) roots.push_back(store(new_job("roots")));
  std::vector<std::string> dependents;
  for (int i = 0; i < kRing; ++i) {
    NewJob request = new_job("ring");
    request.depends_on = {roots[i].id, roots[(i + 1) % kRing].id};
    dependents.push_back(store(request).id);
  }
  testing::TempDir dir;
  testing::race_in_processes(dir, kProcesses, [&](int, std::ofstream&) {
    auto other = test_store().connect_again(1);
    if (!other.ok()) return false;
    while (true) {
      auto claimed = storage_claim_next(*other, {"roots"}, now_ms(), std::nullopt, {});
      if (!claimed.ok()) return false;
      if (!claimed->has_value()) return true;
      if (!storage_complete_jobs(*other, {{(*claimed)->id, "task", std::nullopt, 1}}, std::nullopt).ok()) return false;
    }
  });
  std::sort(dependents.begin(), dependents.end());
  EXPECT_EQ(claim_all("ring"), dependents);
}

// An enqueue that reads its dependency as unfinished while the dependency
// completes: the completion must find the new edge, or the job waits for
// good.
TEST_P(StorageDependencyWait, AJobStoredWhileItsDependencyCompletesIsNeverLeftWaiting) {
  constexpr int kRounds = 20;
  constexpr int kDependents = 30;
  for (int round = 0; round < kRounds; ++round) {
    const Job root = store(new_job("root"));
    claim("root");
    testing::TempDir dir;
    testing::race_in_processes(dir, 2, [&](int index, std::ofstream&) {
      auto other = test_store().connect_again(1);
      if (!other.ok()) return false;
      if (index == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 10)));
        return storage_complete_jobs(*other, {{root.id, "task", std::nullopt, 1}}, std::nullopt).ok();
      }
      for (int i = 0; i < kDependents; ++i) {
        NewJob request = new_job("behind");
        request.depends_on = {root.id};
        if (!storage_insert_job(*other, request).ok()) return false;
      }
      return true;
    });
    ASSERT_EQ(claim_all("behind").size(), static_cast<std::size_t>(kDependents)) << "round " << round;
  }
}

DROVEK_STORAGE_SUITE(StorageDependencyWait);

}  // namespace
}  // namespace drovek
