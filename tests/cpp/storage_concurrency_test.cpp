/*
 * Races several contenders for the same stored jobs, lock or unique key, and checks that the store
 * lets exactly one win each. In the process races each contender opens its own connection and
 * writes what it won to its stream; the parent then compares those lines with the store's own
 * state. The thread race shares one backend and collects its answers in memory instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "core/storage/dispatch/coordination.hpp"
#include "support/backends.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace drovek {
namespace {

using testing::new_job;

class StorageConcurrency : public testing::StorageTest {
 protected:
  testing::TempDir dir_;
};

TEST_P(StorageConcurrency, FourProcessesClaimEveryJobExactlyOnce) {
  std::vector<NewJob> batch(2000, new_job("shared"));
  auto stored = storage_enqueue_batch(backend(), batch);
  ASSERT_TRUE(stored.ok());
  auto lines = testing::race_in_processes(dir_, 4, [&](int, std::ofstream& out) {
    auto backend = test_store().connect_again(2);
    if (!backend.ok()) return false;
    while (true) {
      // No job is put back during the race, so an empty batch ends this process's loop.
      auto claimed = storage_claim_batch(*backend, {"shared"}, now_ms(), std::nullopt, 7, {});
      if (!claimed.ok()) return false;
      if (claimed->empty()) return true;
      for (const Job& job : *claimed) out << job.id << '\n';
    }
  });
  std::set<std::string> all;
  std::size_t total = 0;
  for (const auto& process : lines) {
    total += process.size();
    all.insert(process.begin(), process.end());
  }
  std::set<std::string> expected;
  for (const Job& job : *stored) expected.insert(job.id);
  // Both checks are needed: one job claimed twice while another is missed still totals 2000, but
  // leaves only 1999 distinct ids.
  EXPECT_EQ(total, 2000u);
  EXPECT_EQ(all, expected);
  EXPECT_EQ(stats("shared").running, 2000);
}

// Both ways to take a lock: creating it, and taking over one whose holder
// let it expire.
TEST_P(StorageConcurrency, TwoProcessesRacingForALockYieldOneHolder) {
  for (int round = 0; round < 10; ++round) {
    const bool expired = round % 2 == 1;
    SCOPED_TRACE(expired ? "expired lock" : "free lock");
    // A name of its own for each round keeps the 60-second lock won in one round from blocking the
    // next.
    const std::string name = "race" + std::to_string(round);
    if (expired) {
      ASSERT_TRUE(*storage_acquire_lock(backend(), name, "stale", 0));  // expires at once
    }
    auto lines = testing::race_in_processes(dir_, 2, [&](int index, std::ofstream& out) {
      auto backend = test_store().connect_again(1);
      if (!backend.ok()) return false;
      auto got = storage_acquire_lock(*backend, name, "owner" + std::to_string(index), 60'000);
      if (!got.ok()) return false;
      out << (*got ? "held" : "refused") << '\n';
      return true;
    });
    std::string holder;
    for (int index = 0; index < 2; ++index) {
      ASSERT_EQ(lines[index].size(), 1u);
      // Appending exposes a double win: two holders give "owner0owner1" and none gives "", and
      // both fail the assertion below.
      if (lines[index][0] == "held") holder += "owner" + std::to_string(index);
    }
    // Exactly one said it holds the lock, and the store agrees.
    ASSERT_TRUE(holder == "owner0" || holder == "owner1") << holder;
    std::string stored;
    for (const testing::LockRow& row : probe().locks())
      if (row.name == name) stored = row.owner;
    EXPECT_EQ(stored, holder);
  }
}

TEST_P(StorageConcurrency, EightThreadsStoringOneUniqueKeyGetOneJob) {
  constexpr int kThreads = 8;
  std::vector<std::string> ids(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      NewJob request = new_job("unique");
      request.unique_key = "key";
      // Each thread spins until all eight have arrived, so the enqueues overlap instead of running
      // one after another.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      auto stored = storage_enqueue_unique(backend(), request);
      // Each thread writes only its own slot, and the slots are read after the joins, so the
      // vector needs no lock.
      ids[i] = stored.ok() ? stored->id : "error: " + stored.error().to_string();
    });
  }
  for (auto& thread : threads) thread.join();
  for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
  // Equal ids alone could be eight identical errors; the one pending job rules that out.
  EXPECT_EQ(stats("unique").pending, 1);
}

DROVEK_STORAGE_SUITE(StorageConcurrency);

}  // namespace
}  // namespace drovek
