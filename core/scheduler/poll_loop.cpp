#include "core/scheduler/poll_loop.hpp"

#include <thread>

#include "core/log.hpp"
#include "core/scheduler/commit_wake.hpp"
#include "core/scheduler/poll_backoff.hpp"
#include "core/scheduler/poller.hpp"
#include "core/storage/dispatch/coordination.hpp"

namespace drovek::scheduler {

void run_poll_loop(WakeSignals& signals, util::Clock& clock, std::chrono::milliseconds base, const CycleSteps& steps) {
  PollBackoff backoff(base);
  while (true) {
    const WaitEvent woken = backoff.failing() ? signals.wait_for_shutdown(clock, backoff.current())
                                              : signals.wait(clock, backoff.current());
    if (woken == WaitEvent::Shutdown) break;
    PollOutcome polled = steps.poll();
    const bool worked = polled == PollOutcome::Work;
    // While jobs keep coming the poller never runs dry; a requested stop
    // ends the repeats instead of waiting for the backlog to empty.
    while (polled == PollOutcome::Work && !signals.shutdown_pending()) polled = steps.poll();
    // Maintenance runs every cycle, whatever the poll did.
    const bool maintained = steps.maintain();
    if (polled == PollOutcome::Failed) {
      backoff.after_failure();
    } else {
      backoff.after_cycle(worked || maintained);
    }
  }
}

void request_shutdown(SchedulerState& state) { state.signals.raise_shutdown(); }

void scheduler_run(const std::shared_ptr<SchedulerState>& state, DispatchSender sender, const MaintenanceTick& tick) {
  TickCounters counters;
  // Schedules are looked at on the first tick rather than a full period of
  // ticks after the start, which could pass runs due meanwhile.
  state->periodic_check_at = state->clock->now_ms();
  CycleSteps steps{
      [&] { return poll_once(*state, sender); },
      [&] { return tick ? tick(*state, counters) : false; },
  };
  run_poll_loop(state->signals, *state->clock, state->config.poll_interval, steps);
  sender.release();
}

void scheduler_main(const std::shared_ptr<SchedulerState>& state, DispatchSender sender,
                    std::function<void()> pool_task, bool push_dispatch, MaintenanceTick tick) {
  if (push_dispatch) {
    log::debug("drovek::scheduler",
               "push dispatch requested but this build lacks the 'push-dispatch' feature; falling back to polling");
  }
  // Declared first, so that it stops last: once the loop and the pool have
  // ended, nothing is left to wake.
  std::jthread commits;
  if (auto watch = storage_watch_changes(state->storage); watch.ok()) {
    commits = std::jthread([state, watch = std::shared_ptr<ChangeWatch>(std::move(*watch))](std::stop_token stop) {
      wake_on_commits(*state, *watch, stop);
    });
  } else {
    log::debug("drovek::scheduler", "no change watch on the store, polling only: {}", watch.error().to_string());
  }
  std::jthread loop([state, sender = std::move(sender), tick = std::move(tick)]() mutable {
    try {
      scheduler_run(state, std::move(sender), tick);
    } catch (...) {
    }
  });
  std::jthread pool([pool_task = std::move(pool_task)] {
    try {
      if (pool_task) pool_task();
    } catch (...) {
    }
  });
}

}  // namespace drovek::scheduler
