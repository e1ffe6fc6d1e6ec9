#include "core/scheduler/commit_wake.hpp"

#include <chrono>
#include <thread>

namespace drovek::scheduler {

namespace {

// How long one wait lasts before the stop request is looked at again.
constexpr std::chrono::milliseconds kWaitSlice{50};
// After a change, a moment for the rest of the commit's writes to arrive,
// so that a busy store wakes the loop once per commit or less, not once per
// page written.
constexpr std::chrono::milliseconds kSettle{1};

}  // namespace

void wake_on_commits(SchedulerState& state, ChangeWatch& watch, std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto changed = watch.wait_for_change(kWaitSlice);
    if (!changed.ok()) {
      // The watch failed; the loop's own polls go on meanwhile.
      std::this_thread::sleep_for(kWaitSlice);
      continue;
    }
    if (!*changed) continue;
    state.signals.raise_wake();
    std::this_thread::sleep_for(kSettle);
  }
}

}  // namespace drovek::scheduler
