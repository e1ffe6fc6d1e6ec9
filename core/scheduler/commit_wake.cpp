#include "core/scheduler/commit_wake.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace drovek::scheduler {

namespace {

// Short enough to start a job within a few milliseconds, long enough that
// an idle worker spends well under a percent of a core looking.
constexpr std::chrono::milliseconds kLookInterval{2};

}  // namespace

void wake_on_commits(SchedulerState& state, ChangeWatch& watch, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any stopped;
  std::unique_lock lock(mutex);
  while (!stopped.wait_for(lock, stop, kLookInterval, [&] { return stop.stop_requested(); })) {
    auto changed = watch.changed();
    if (changed.ok() && *changed) state.signals.raise_wake();
  }
}

}  // namespace drovek::scheduler
