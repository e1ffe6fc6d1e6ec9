// A process forked while another thread makes the process's first use of a
// store (an enqueue, a claim, an outcome) makes its own first use and ends,
// on every backend. The moment is made rather than waited for: the thread
// is held inside the first construction of whatever function-local static
// its use builds (support/guard_hold), and the process forks right then.
// Were anything on those paths built by its first use, the child would
// wait for that construction to finish, for ever.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/storage/dispatch/claims.hpp"
#include "core/storage/dispatch/jobs.hpp"
#include "core/storage/dispatch/outcomes.hpp"
#include "core/time.hpp"
#include "support/backends.hpp"
#include "support/claims.hpp"
#include "support/guard_hold.hpp"
#include "support/processes.hpp"
#include "support/servers.hpp"

namespace drovek {
namespace {

using testing::BackendUnderTest;
namespace guard_hold = testing::guard_hold;

// Enqueues a job to `queue`, claims it and completes it; what failed, or "".
std::string use(const StorageBackend& backend, const std::string& queue) {
  auto job = storage_insert_job(backend, testing::new_job(queue));
  if (!job.ok()) return "enqueue: " + job.error().to_string();
  auto claimed = storage_claim_next(backend, {queue}, now_ms(), std::nullopt, {}, claim_by(queue));
  if (!claimed.ok()) return "claim: " + claimed.error().to_string();
  if (!*claimed || (*claimed)->id != job->id) return "claim: not the job enqueued";
  auto completed = storage_complete_jobs(backend, {{job->id, "task", std::nullopt, 0, "", claim_by(queue)}},
                                         std::nullopt);
  if (!completed.ok()) return "complete: " + completed.error().to_string();
  return "";
}

// In a process of its own: opens a store, makes the first use on a thread
// while forking, and ends 0 when the parent's use and the child's both got
// through. The store is closed (and deleted) before the process ends.
[[noreturn]] void fork_while_a_thread_makes_the_first_use(const BackendUnderTest& under_test) {
  auto opened = under_test.open();
  if (!opened.ok()) {
    std::fprintf(stderr, "store not opened: %s\n", opened.error().to_string().c_str());
    _exit(2);
  }
  std::unique_ptr<testing::TestStore> store = std::move(*opened);
  const StorageBackend& backend = store->backend();
  std::string failed_here;
  std::atomic<bool> used{false};
  std::thread first([&] {
    guard_hold::arm_this_thread();
    failed_here = use(backend, "parent");
    used = true;
  });
  while (!guard_hold::holding() && !used) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool held = guard_hold::holding();
  guard_hold::forking();
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string failed = use(backend, "child");
    if (!failed.empty()) std::fprintf(stderr, "the child's use failed: %s\n", failed.c_str());
    _exit(failed.empty() ? 0 : 1);
  }
  guard_hold::release();
  first.join();
  const int status = testing::wait_until_deadline(pid, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  const bool through = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!through) {
    std::fprintf(stderr, "the child never got through its first use (forked %s)\n",
                 held ? "inside a static's first construction" : "after the first use");
  }
  if (!failed_here.empty()) std::fprintf(stderr, "the parent's use failed: %s\n", failed_here.c_str());
  store.reset();
  _exit(through && failed_here.empty() ? 0 : 1);
}

class StorageForkFirstUseTest : public ::testing::TestWithParam<BackendUnderTest> {};

TEST_P(StorageForkFirstUseTest, AChildForkedDuringTheFirstUseMakesItsOwn) {
  if (GetParam().server_reachable && !GetParam().server_reachable()) DROVEK_SERVER_UNAVAILABLE(GetParam().name);
  // "threadsafe": the case runs in a new process of this program, started
  // afresh, in which nothing has been used yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fork_while_a_thread_makes_the_first_use(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Backends, StorageForkFirstUseTest, ::testing::ValuesIn(testing::backends_under_test()),
                         testing::backend_test_name);

}  // namespace
}  // namespace drovek
