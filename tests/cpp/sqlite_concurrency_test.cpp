/*
 * Checks that ownership in one SQLite file stays exclusive between real processes: a job claimed
 * in batches goes to one process, and a named lock has one holder. The forked children each open
 * their own backend on the shared path and write what they got as plain lines to files in the
 * fixture's temporary directory. The parent reaps the children, reads those files and makes the
 * assertions. Lock expiry, takeover and saturation are checked within a single process.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "core/storage/sqlite/jobs_claim.hpp"
#include "core/storage/sqlite/jobs_store.hpp"
#include "core/storage/sqlite/locks.hpp"
#include "support/sqlite_backend.hpp"

namespace drovek {
namespace {

using testing::new_job;
using testing::SqliteBackendTest;

// Runs `body(index)` in `count` forked processes; each writes its output
// lines to its own file. Returns the lines of every process.
template <class Body>
std::vector<std::vector<std::string>> in_processes(const testing::TempDir& dir, int count, Body body) {
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = fork();
    // The child reports through its exit status: false from the body becomes exit code 1, which
    // the parent's wait turns into a failed expectation.
    if (pid == 0) {
      std::ofstream out(dir.file("out" + std::to_string(i)));
      const bool ok = body(i, out);
      // `_exit` runs no destructors, so the stream has to be closed by hand or its buffered lines
      // would be lost. Skipping destructors is needed here: the child holds a copy of the parent's
      // fixture and must not tear it down.
      out.close();
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Reaping the children before reading means that the files are complete.
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::vector<std::string>> lines(count);
  for (int i = 0; i < count; ++i) {
    std::ifstream in(dir.file("out" + std::to_string(i)));
    for (std::string line; std::getline(in, line);) lines[i].push_back(line);
  }
  return lines;
}

TEST_F(SqliteBackendTest, FourProcessesClaimEveryJobExactlyOnce) {
  std::vector<NewJob> batch(2000, new_job("shared"));
  auto stored = sqlite_enqueue_batch(backend_, batch);
  ASSERT_TRUE(stored.ok());
  const std::string path = dir_.file("queue.db");
  auto lines = in_processes(dir_, 4, [&](int, std::ofstream& out) {
    auto backend = sqlite_connect_backend(path, 2, false);
    if (!backend.ok()) return false;
    while (true) {
      auto claimed = sqlite_claim_batch(*backend, {"shared"}, now_ms(), std::nullopt, 7, {});
      if (!claimed.ok()) return false;
      // Nothing enqueues during the run, so an empty batch means the queue is drained. At seven
      // jobs a claim, 2,000 jobs take at least 286 claims, spread over the four processes.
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
  // The two checks work together: a job claimed twice lifts the total above 2,000 but leaves the
  // set unchanged, and a job nobody claimed is absent from the set.
  EXPECT_EQ(total, 2000u);
  EXPECT_EQ(all, expected);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE status = 1"), 2000);
}

TEST_F(SqliteBackendTest, LockHoldersAndTakeOver) {
  ASSERT_TRUE(*sqlite_acquire_lock(backend_, "l", "a", 60'000));
  EXPECT_FALSE(*sqlite_acquire_lock(backend_, "l", "a", 60'000));  // not even its owner
  EXPECT_FALSE(*sqlite_acquire_lock(backend_, "l", "b", 60'000));
  EXPECT_FALSE(*sqlite_extend_lock(backend_, "l", "b", 60'000));
  EXPECT_TRUE(*sqlite_extend_lock(backend_, "l", "a", 60'000));
  EXPECT_EQ(scalar("SELECT expires_at - acquired_at >= 60000 FROM distributed_locks"), 1);

  // After the takeover the lock belongs to "b", so the former owner's release must be refused and
  // leave b's lock in place.
  ASSERT_TRUE(*sqlite_acquire_lock(backend_, "expired", "a", 0));  // expires at once
  EXPECT_TRUE(*sqlite_acquire_lock(backend_, "expired", "b", 60'000));
  EXPECT_FALSE(*sqlite_release_lock(backend_, "expired", "a"));
  EXPECT_TRUE(*sqlite_release_lock(backend_, "expired", "b"));

  // A time-to-live past the end of time saturates instead of wrapping into
  // the past, where the lock would be expired the moment it is taken.
  ASSERT_TRUE(*sqlite_acquire_lock(backend_, "huge", "a", INT64_MAX));
  EXPECT_EQ(scalar("SELECT expires_at FROM distributed_locks WHERE lock_name = 'huge'"), INT64_MAX);
  EXPECT_FALSE(*sqlite_acquire_lock(backend_, "huge", "b", 60'000));
  EXPECT_TRUE(*sqlite_extend_lock(backend_, "huge", "a", INT64_MAX));
  EXPECT_EQ(scalar("SELECT expires_at FROM distributed_locks WHERE lock_name = 'huge'"), INT64_MAX);
}

TEST_F(SqliteBackendTest, TwoProcessesRacingForALockYieldOneHolder) {
  const std::string path = dir_.file("queue.db");
  for (int round = 0; round < 5; ++round) {
    // A new name each round, because the lock of an earlier round is still held for its 60
    // seconds.
    const std::string name = "race" + std::to_string(round);
    auto lines = in_processes(dir_, 2, [&](int index, std::ofstream& out) {
      auto backend = sqlite_connect_backend(path, 1, false);
      if (!backend.ok()) return false;
      auto got = sqlite_acquire_lock(*backend, name, "owner" + std::to_string(index), 60'000);
      if (!got.ok()) return false;
      out << (*got ? "held" : "refused") << '\n';
      return true;
    });
    int holders = 0;
    for (const auto& process : lines) {
      ASSERT_EQ(process.size(), 1u);
      holders += process[0] == "held";
    }
    EXPECT_EQ(holders, 1);
  }
}

}  // namespace
}  // namespace drovek
