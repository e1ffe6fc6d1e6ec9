// A fork never copies a lock held by one of our background threads into the
// child: it waits until the thread is out of the gate.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/util/fork_gate.hpp"
#include "support/processes.hpp"

namespace drovek {
namespace {

using namespace std::chrono_literals;

TEST(ForkGate, AForkWaitsForTheThreadInsideAndTheChildFindsItsLockFree) {
  // Stands for a library's own lock, taken only inside the gate.
  std::mutex library_lock;
  std::atomic<bool> inside{false};
  std::atomic<bool> leaving{false};
  std::thread background([&] {
    const util::ForkGate::Pass pass;
    const std::lock_guard hold(library_lock);
    inside = true;
    std::this_thread::sleep_for(300ms);
    leaving = true;
  });
  while (!inside) std::this_thread::yield();

  const pid_t pid = fork();
  if (pid == 0) {
    // The child can take the lock, and the gate, as often as it likes.
    const bool free = library_lock.try_lock();
    { const util::ForkGate::Pass again; }
    { const util::ForkGate::Pass and_again; }
    _exit(free ? 0 : 1);
  }
  // Read before anything else: the fork returned only once the thread was
  // on its way out of the gate.
  const bool left_first = leaving.load();
  background.join();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child inherited the held lock";
  EXPECT_TRUE(left_first) << "the fork did not wait for the thread inside the gate";

  // The parent's gate still opens after the fork.
  const util::ForkGate::Pass after;
}

// Runs `scenario` in a process of its own, which may hang: it fails the
// test when the scenario answers false or has not ended by the deadline.
template <class Scenario>
void in_a_process_of_its_own(Scenario scenario) {
  const pid_t pid = fork();
  if (pid == 0) _exit(scenario() ? 0 : 1);
  const int status = testing::wait_until_deadline(pid, std::chrono::steady_clock::now() + 20s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

bool forked_child_ends() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ForkGate, AThreadInsideTakesFurtherPassesWhileAForkWaitsForIt) {
  in_a_process_of_its_own([] {
    std::atomic<bool> inside{false};
    std::atomic<bool> nested{false};
    std::thread background([&] {
      const util::ForkGate::Pass pass;
      inside = true;
      // By now the fork waits for this thread, which needs another pass
      // before it can leave (a lease taken while it holds one).
      std::this_thread::sleep_for(300ms);
      { const util::ForkGate::Pass again; }
      nested = true;
    });
    while (!inside) std::this_thread::yield();
    const bool forked = forked_child_ends();
    const bool after_nested = nested.load();
    background.join();
    return forked && after_nested;
  });
}

TEST(ForkGate, AThreadThatHoldsAPassForksWithoutWaitingForItself) {
  in_a_process_of_its_own([] {
    const util::ForkGate::Pass pass;
    return forked_child_ends();
  });
}

TEST(ForkGate, AChildForkedWhileAThreadTakesTheFirstPassGetsThrough) {
  // "threadsafe": the case runs in a new process of this program, started
  // afresh, rather than in a fork of this one, which has passed the gate.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(testing::fork_while_a_thread_makes_the_first_use([] { const util::ForkGate::Pass pass; }, "pass"),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace drovek
