#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/scheduler/commit_wake.hpp"
#include "support/manual_clock.hpp"

namespace drovek::scheduler {
namespace {

// Reports one commit when told to, and counts its looks.
class ScriptedWatch final : public ChangeWatch {
 public:
  Result<bool> wait_for_change(std::chrono::milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++looks;
    if (fail_next.exchange(false)) return CoreError::storage("busy");
    return commit.exchange(false);
  }
  std::atomic<bool> commit{false};
  std::atomic<bool> fail_next{false};
  std::atomic<int> looks{0};
};

TEST(SchedulerCommitWake, ACommitWakesTheLoopAndAFailedLookDoesNot) {
  SchedulerState state;
  auto clock = std::make_shared<testing::ManualClock>();
  ScriptedWatch watch;
  watch.fail_next = true;
  std::jthread waker([&](std::stop_token stop) { wake_on_commits(state, watch, stop); });

  while (watch.looks < 3) std::this_thread::yield();
  // Nothing committed (and one look failed): a wait runs out its time.
  EXPECT_EQ(state.signals.wait(*clock, std::chrono::milliseconds(0)), WaitEvent::Timer);

  watch.commit = true;
  // A real clock here: the waker must end the wait, not its time-out.
  auto real = util::system_clock();
  EXPECT_EQ(state.signals.wait(*real, std::chrono::milliseconds(30'000)), WaitEvent::Wake);

  waker.request_stop();
  waker.join();  // returns promptly: the look interval is short and the wait ends on the request
}

}  // namespace
}  // namespace drovek::scheduler
