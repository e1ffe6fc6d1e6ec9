#include "core/scheduler/poll_loop.hpp"

#include <algorithm>
#include <thread>

#include "core/log.hpp"
#include "core/scheduler/commit_wake.hpp"
#include "core/scheduler/maintenance.hpp"
#include "core/scheduler/poll_backoff.hpp"
#include "core/scheduler/poller.hpp"
#include "core/storage/dispatch/coordination.hpp"
#include "core/util/our_threads.hpp"

namespace drovek::scheduler {

namespace {

// Waits out the cycle's `timeout`, unless shutdown or a wake-up ends it
// first. A timed step whose instant comes within the wait runs alone and
// the wait goes on, to the end the cycle set when it began; when the step
// made work the cycle starts at once, as after a wake-up. While the store
// fails, only shutdown ends the pause: the timed step would fail too.
WaitEvent wait_for_cycle(WakeSignals& signals, util::Clock& clock, std::chrono::milliseconds timeout, bool failing,
                         const CycleSteps& steps) {
  using std::chrono::milliseconds;
  if (failing) return signals.wait_for_shutdown(clock, timeout);
  if (!steps.timed_in || !steps.timed) return signals.wait(clock, timeout);
  const std::int64_t began = clock.monotonic_ms();
  while (true) {
    const milliseconds left = timeout - milliseconds{clock.monotonic_ms() - began};
    const std::optional<milliseconds> timed_in = steps.timed_in();
    if (!timed_in || *timed_in >= left) return signals.wait(clock, std::max(left, milliseconds{0}));
    const WaitEvent woken = signals.wait(clock, *timed_in);
    if (woken != WaitEvent::Timer) return woken;
    if (steps.timed()) return WaitEvent::Wake;
  }
}

}  // namespace

void run_poll_loop(WakeSignals& signals, util::Clock& clock, std::chrono::milliseconds base, const CycleSteps& steps) {
  PollBackoff backoff(base);
  while (true) {
    const WaitEvent woken = wait_for_cycle(signals, clock, backoff.current(), backoff.failing(), steps);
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

void scheduler_run(const std::shared_ptr<SchedulerState>& state, DispatchSender sender,
                   const Maintenance& maintenance) {
  TickCounters counters;
  // Schedules are looked at on the first tick rather than a full period of
  // ticks after the start, which could pass runs due meanwhile.
  state->periodic_check_at = state->clock->now_ms();
  CycleSteps steps{
      [&] { return poll_once(*state, sender); },
      [&] { return maintenance.tick ? maintenance.tick(*state, counters) : false; },
  };
  if (maintenance.look) {
    steps.timed_in = [&] { return periodic_look_in(*state); };
    steps.timed = [&] { return maintenance.look(*state); };
  }
  run_poll_loop(state->signals, *state->clock, state->config.poll_interval, steps);
  sender.release();
}

void scheduler_main(const std::shared_ptr<SchedulerState>& state, DispatchSender sender,
                    std::function<void()> pool_task, bool push_dispatch, Maintenance maintenance) {
  if (push_dispatch) {
    log::debug("drovek::scheduler",
               "push dispatch requested but this build lacks the 'push-dispatch' feature; falling back to polling");
  }
  // Declared first, so that it stops last: once the loop and the pool have
  // ended, nothing is left to wake.
  std::jthread commits;
  if (auto watch = storage_watch_changes(state->storage); watch.ok()) {
    commits = util::start_our_jthread(
        [state, watch = std::shared_ptr<ChangeWatch>(std::move(*watch))](std::stop_token stop) {
          wake_on_commits(*state, *watch, stop);
        });
  } else {
    log::debug("drovek::scheduler", "no change watch on the store, polling only: {}", watch.error().to_string());
  }
  std::jthread loop = util::start_our_jthread([state, sender = std::move(sender),
                                               maintenance = std::move(maintenance)]() mutable {
    try {
      scheduler_run(state, std::move(sender), maintenance);
    } catch (...) {
    }
  });
  std::jthread pool = util::start_our_jthread([pool_task = std::move(pool_task)] {
    try {
      if (pool_task) pool_task();
    } catch (...) {
    }
  });
}

}  // namespace drovek::scheduler
