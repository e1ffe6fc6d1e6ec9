#include "support/guard_hold.hpp"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

// Neither <cxxabi.h> nor GoogleTest (which includes it) here: they declare
// the runtime's __cxa_guard_acquire, which this file defines anew.
namespace drovek::testing::guard_hold {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kForkPatience{2'000};

constinit thread_local bool armed_here = false;
std::atomic<bool> waiting{false};
std::atomic<bool> released{false};
std::atomic<Clock::rep> fork_began{0};

using GuardAcquire = int (*)(std::int64_t*);
std::atomic<GuardAcquire> runtime_acquire{nullptr};

GuardAcquire runtime() {
  GuardAcquire found = runtime_acquire.load();
  if (found == nullptr) {
    found = reinterpret_cast<GuardAcquire>(dlsym(RTLD_NEXT, "__cxa_guard_acquire"));
    runtime_acquire.store(found);
  }
  return found;
}

bool fork_waited_long_enough() {
  const Clock::rep began = fork_began.load();
  return began != 0 && Clock::now() - Clock::time_point(Clock::duration(began)) > kForkPatience;
}

void hold() {
  waiting = true;
  while (!released && !fork_waited_long_enough()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  waiting = false;
}

}  // namespace

void arm_this_thread() {
  released = false;
  fork_began = 0;
  armed_here = true;
}

bool holding() { return waiting; }

void forking() { fork_began = Clock::now().time_since_epoch().count(); }

void release() { released = true; }

}  // namespace drovek::testing::guard_hold

// Linked into this program, it takes the place of the runtime's for the code
// linked in with it. Answers 1 when the caller is to build the static.
extern "C" int __cxa_guard_acquire(std::int64_t* guard) {
  using namespace drovek::testing::guard_hold;
  const int build = runtime()(guard);
  if (build != 0 && armed_here) {
    armed_here = false;
    hold();
  }
  return build;
}
