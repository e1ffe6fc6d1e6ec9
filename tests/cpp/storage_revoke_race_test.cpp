#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/storage/dispatch/maintenance.hpp"
#include "support/backends.hpp"
#include "support/processes.hpp"

namespace drovek {
namespace {

using testing::JobPlace;

class StorageRevokeRace : public testing::StorageTest {
 protected:
  testing::TempDir dir_;
};

// Workers keep claiming while the task is revoked under them. A job must
// end up either claimed (and running) or revoked, never both, never
// neither, and never claimed twice; the count revoke reports must be the
// jobs it actually cancelled, not the ones it looked at, and only those
// cancel what waits on them.
TEST_P(StorageRevokeRace, RevokeRacingFourClaimingProcessesLosesAndDoublesNothing) {
  constexpr int kJobs = 2000;
  constexpr int kClaimers = 4;
  auto stored = storage_enqueue_batch(backend(), std::vector<NewJob>(kJobs, testing::new_job("shared")));
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  std::map<std::string, std::string> waiting_on;  // dependent -> root
  std::vector<NewJob> dependents;
  for (std::size_t i = 0; i < stored->size(); i += 10) {
    NewJob dependent = testing::new_job("after");
    dependent.task_name = "follow";
    dependent.depends_on = {(*stored)[i].id};
    dependents.push_back(std::move(dependent));
  }
  auto waiting = storage_enqueue_batch(backend(), dependents);
  ASSERT_TRUE(waiting.ok()) << waiting.error().to_string();
  for (std::size_t k = 0; k < waiting->size(); ++k) waiting_on[(*waiting)[k].id] = dependents[k].depends_on.at(0);

  auto lines = testing::race_in_processes(dir_, kClaimers + 1, [&](int index, std::ofstream& out) {
    auto backend = test_store().connect_again(2);
    if (!backend.ok()) return false;
    if (index == kClaimers) {
      // Revoke again until a call finds nothing: each call sees the claims
      // made since the one before.
      for (;;) {
        auto revoked = storage_revoke_task(*backend, "task");
        if (!revoked.ok()) return false;
        out << *revoked << '\n';
        if (*revoked == 0) return true;
      }
    }
    for (;;) {
      auto claimed = storage_claim_batch(*backend, {"shared"}, now_ms(), std::nullopt, 7, {});
      if (!claimed.ok()) return false;
      if (claimed->empty()) return true;
      for (const Job& job : *claimed) out << job.id << '\n';
    }
  });

  std::multiset<std::string> claimed;
  for (int i = 0; i < kClaimers; ++i) claimed.insert(lines[i].begin(), lines[i].end());
  std::uint64_t reported = 0;
  for (const std::string& count : lines[kClaimers]) reported += std::stoull(count);

  std::set<std::string> revoked;
  std::map<std::string, testing::JobRow> archived;
  for (const testing::JobRow& row : probe().jobs(JobPlace::Archived)) archived[row.id] = row;
  for (const auto& [id, row] : archived) {
    if (waiting_on.contains(id)) continue;
    EXPECT_EQ(row.status, JobStatus::Cancelled) << id;
    EXPECT_EQ(row.error, "revoked") << id;
    EXPECT_FALSE(claimed.contains(id)) << "claimed and revoked: " << id;
    revoked.insert(id);
  }
  std::set<std::string> running;
  for (const testing::JobRow& row : probe().jobs(JobPlace::Live)) {
    if (waiting_on.contains(row.id)) continue;
    EXPECT_EQ(row.status, JobStatus::Running) << row.id;
    running.insert(row.id);
  }
  for (const std::string& id : claimed) EXPECT_EQ(claimed.count(id), 1u) << "claimed twice: " << id;
  EXPECT_EQ(running, std::set<std::string>(claimed.begin(), claimed.end()));
  EXPECT_EQ(reported, revoked.size());
  EXPECT_EQ(revoked.size() + running.size(), static_cast<std::size_t>(kJobs));

  // What waits on a revoked job is cancelled with it; what waits on one
  // that runs keeps waiting.
  for (const auto& [dependent, root] : waiting_on) {
    if (revoked.contains(root)) {
      ASSERT_TRUE(archived.contains(dependent)) << dependent;
      EXPECT_EQ(archived[dependent].error, "dependency cancelled: " + root);
    } else {
      EXPECT_FALSE(archived.contains(dependent)) << "cancelled under a running job: " << dependent;
    }
  }
}

DROVEK_STORAGE_SUITE(StorageRevokeRace);

}  // namespace
}  // namespace drovek
