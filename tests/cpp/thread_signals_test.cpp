// Threads of ours block the signals sent to the process, and open them as
// the application has them only for the application's code.
#include "core/util/thread_signals.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <future>
#include <set>
#include <thread>

#include "core/util/our_threads.hpp"

namespace drovek::util {
namespace {

// Which of the signals the tests look at the calling thread blocks.
std::set<int> blocked_here() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  std::set<int> blocked;
  for (const int signal : {SIGINT, SIGTERM, SIGUSR2, SIGALRM, SIGSEGV, SIGBUS}) {
    if (sigismember(&mask, signal) == 1) blocked.insert(signal);
  }
  return blocked;
}

const std::set<int> kAsynchronous{SIGINT, SIGTERM, SIGUSR2, SIGALRM};

struct Seen {
  std::set<int> running;
  std::set<int> application;
  std::set<int> after_application;
};

// What a thread of ours blocks, and what it blocks while it runs the
// application's code.
Seen look_here() {
  Seen seen;
  seen.running = blocked_here();
  {
    const ApplicationSignals application;
    seen.application = blocked_here();
  }
  seen.after_application = blocked_here();
  return seen;
}

// Runs `body` on a plain thread of the application's that blocks SIGUSR2.
template <class Body>
void on_application_thread(Body body) {
  std::thread([&] {
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    pthread_sigmask(SIG_SETMASK, &usr2, nullptr);
    body();
  }).join();
}

TEST(ThreadSignals, OurThreadsBlockTheAsynchronousSignalsAndOpenThemAsTheApplicationHasThem) {
  on_application_thread([] {
    Seen direct;
    Seen nested;
    Seen jthread;
    start_our_thread([&] {
      direct = look_here();
      // A thread of ours started by one of ours: still the application's mask.
      start_our_thread([&] { nested = look_here(); }).join();
    }).join();
    start_our_jthread([&] { jthread = look_here(); }).join();
    // The starter's own mask is as it was.
    EXPECT_EQ(blocked_here(), std::set<int>{SIGUSR2});
    for (const Seen& seen : {direct, nested, jthread}) {
      EXPECT_EQ(seen.running, kAsynchronous);
      EXPECT_EQ(seen.application, std::set<int>{SIGUSR2});
      EXPECT_EQ(seen.after_application, kAsynchronous);
    }
  });
}

TEST(ThreadSignals, AnApplicationThreadParkedInOurCodeOpensItsOwnMaskForTheApplicationsCode) {
  on_application_thread([] {
    Seen parked;
    std::set<int> started_there;
    {
      const AsyncSignalsBlocked blocked;
      parked = look_here();
      start_our_thread([&] {
        const ApplicationSignals application;
        started_there = blocked_here();
      }).join();
    }
    EXPECT_EQ(parked.running, kAsynchronous);
    EXPECT_EQ(parked.application, std::set<int>{SIGUSR2});
    EXPECT_EQ(started_there, std::set<int>{SIGUSR2});
    // Left, the thread is as it was, and its own mask is the application's.
    EXPECT_EQ(blocked_here(), std::set<int>{SIGUSR2});
    const ApplicationSignals application;
    EXPECT_EQ(blocked_here(), std::set<int>{SIGUSR2});
  });
}

TEST(ThreadSignals, AThreadOfStdAsyncIsOursWhereItRunsOnItsOwn) {
  on_application_thread([] {
    Seen own;
    std::set<int> deferred;
    std::async(std::launch::async, ours_where_async([&] { own = look_here(); })).get();
    std::async(std::launch::deferred, ours_where_async([&] { deferred = blocked_here(); })).get();
    EXPECT_EQ(own.running, kAsynchronous);
    EXPECT_EQ(own.application, std::set<int>{SIGUSR2});
    EXPECT_EQ(deferred, std::set<int>{SIGUSR2});
  });
}

}  // namespace
}  // namespace drovek::util
