#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/scheduler/poll_backoff.hpp"
#include "core/scheduler/poll_loop.hpp"
#include "core/scheduler/wake_signals.hpp"
#include "core/util/clock.hpp"
#include "support/manual_clock.hpp"

namespace drovek::scheduler {
namespace {

using std::chrono::milliseconds;

std::vector<std::int64_t> waits_for(milliseconds base, const std::vector<bool>& work) {
  PollBackoff backoff(base);
  std::vector<std::int64_t> waits{backoff.current().count()};
  for (bool did : work) {
    backoff.after_cycle(did);
    waits.push_back(backoff.current().count());
  }
  return waits;
}

TEST(SchedulerLoop, BackoffTable) {
  struct Case {
    const char* name;
    milliseconds base;
    std::vector<bool> work;
    std::vector<std::int64_t> waits;
  };
  const std::vector<Case> cases = {
      {"idle doubles to 200 and stays", milliseconds{50}, {false, false, false, false}, {50, 100, 200, 200, 200}},
      {"work restores the base", milliseconds{50}, {false, false, true, false}, {50, 100, 200, 50, 100}},
      {"an interval of 0 never spins", milliseconds{0}, {false, false, false, true}, {0, 2, 4, 8, 0}},
      {"0 reaches the 200 cap", milliseconds{0}, std::vector<bool>(9, false), {0, 2, 4, 8, 16, 32, 64, 128, 200, 200}},
      {"a slow interval is never shortened", milliseconds{1000}, {false, false, true}, {1000, 1000, 1000, 1000}},
      {"150 goes to 200, not 300", milliseconds{150}, {false, false}, {150, 200, 200}},
      {"a huge interval does not overflow", milliseconds::max(), {false}, {milliseconds::max().count(), milliseconds::max().count()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(waits_for(c.base, c.work), c.waits);
  }
}

// Failed cycles ('F') pause from 100 ms (or a longer interval), doubling to
// 5 s; the first cycle that does not fail ('i' idle, 'w' work) ends it.
TEST(SchedulerLoop, FailureBackoffTable) {
  struct Case {
    const char* name;
    milliseconds base;
    std::string cycles;
    std::vector<std::int64_t> waits;
  };
  const std::vector<Case> cases = {
      {"failures double to 5 s and stay", milliseconds{50}, "FFFFFFFFF",
       {50, 100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000}},
      {"an idle cycle ends the pause", milliseconds{50}, "FFiF", {50, 100, 200, 200, 100}},
      {"work restores the interval", milliseconds{50}, "FFwi", {50, 100, 200, 50, 100}},
      {"an interval of 0 still pauses", milliseconds{0}, "FF", {0, 100, 200}},
      {"a slow interval is the first pause", milliseconds{2000}, "FFF", {2000, 2000, 4000, 5000}},
      {"a huge interval does not overflow", milliseconds::max(), "FF",
       {milliseconds::max().count(), milliseconds::max().count(), milliseconds::max().count()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PollBackoff backoff(c.base);
    std::vector<std::int64_t> waits{backoff.current().count()};
    for (char cycle : c.cycles) {
      if (cycle == 'F') {
        backoff.after_failure();
      } else {
        backoff.after_cycle(cycle == 'w');
      }
      waits.push_back(backoff.current().count());
    }
    EXPECT_EQ(waits, c.waits);
  }
}

TEST(SchedulerLoop, StoredWakeupsEndTheNextWaitAtOnce) {
  testing::ManualClock clock;
  WakeSignals signals;
  EXPECT_EQ(signals.wait(clock, milliseconds{50}), WaitEvent::Timer);
  signals.raise_wake();
  EXPECT_EQ(signals.wait(clock, milliseconds{50}), WaitEvent::Wake);
  // Consumed: the next wait runs out.
  EXPECT_EQ(signals.wait(clock, milliseconds{70}), WaitEvent::Timer);
  signals.raise_wake();
  signals.raise_shutdown();
  EXPECT_EQ(signals.wait(clock, milliseconds{80}), WaitEvent::Shutdown);
  EXPECT_EQ(clock.waits(), (std::vector<std::int64_t>{50, 70}));
}

TEST(SchedulerLoop, ShutdownFromAnotherThreadEndsARealWait) {
  WakeSignals signals;
  util::SystemClock clock;
  // The pause only makes the raise land during the wait rather than before
  // it; either way the raise must end the wait. The longest interval a user
  // can configure must wait, not overflow into an instant timer (which
  // would spin the loop); a lost raise fails the test by time-out.
  std::jthread raiser([&] {
    std::this_thread::sleep_for(milliseconds{20});
    signals.raise_shutdown();
  });
  EXPECT_EQ(signals.wait(clock, milliseconds::max()), WaitEvent::Shutdown);
}

TEST(SchedulerLoop, DeadlinesSaturateAtTheLastInstant) {
  using Steady = std::chrono::steady_clock;
  const Steady::time_point now{std::chrono::hours{1}};
  const Steady::time_point last = Steady::time_point::max();
  EXPECT_EQ(util::deadline_after(now, milliseconds{50}), now + milliseconds{50});
  EXPECT_EQ(util::deadline_after(now, milliseconds{0}), now);
  EXPECT_EQ(util::deadline_after(now, milliseconds{-5}), now);
  EXPECT_EQ(util::deadline_after(now, milliseconds::max()), last);
  EXPECT_EQ(util::deadline_after(last - milliseconds{1}, milliseconds{2}), last);
}

// The loop over scripted cycles: each entry says whether that cycle's first
// poll did work. Shutdown is raised by the poll of the last cycle, outside
// any wait, and must end the very next wait.
TEST(SchedulerLoop, LoopBacksOffWhenIdleResetsAfterWorkAndStopsAtTheNextWait) {
  testing::ManualClock clock;
  WakeSignals signals;
  const std::vector<bool> script = {false, false, false, false, true, false, false};
  std::size_t cycle = 0;
  int polls = 0;
  int ticks = 0;
  bool in_cycle_repeat = false;
  CycleSteps steps{
      [&] {
        ++polls;
        if (in_cycle_repeat) {
          in_cycle_repeat = false;
          return PollOutcome::Idle;  // the poller ran dry
        }
        const bool work = script.at(cycle++);
        in_cycle_repeat = work;
        if (cycle == script.size()) signals.raise_shutdown();
        return work ? PollOutcome::Work : PollOutcome::Idle;
      },
      [&] {
        ++ticks;
        return false;
      },
  };
  run_poll_loop(signals, clock, milliseconds{50}, steps);

  EXPECT_EQ(cycle, script.size());
  EXPECT_EQ(ticks, static_cast<int>(script.size()));  // one tick per cycle, work or not
  EXPECT_EQ(polls, static_cast<int>(script.size()) + 1);  // the busy cycle polled again
  EXPECT_EQ(clock.waits(), (std::vector<std::int64_t>{50, 100, 200, 200, 200, 50, 100}));
}

// A backlog that never runs dry: every poll finds work. A stop requested
// by the third poll ends the repeats; the cycle's tick still runs.
TEST(SchedulerLoop, ShutdownDuringABusyCycleEndsItsRepeats) {
  testing::ManualClock clock;
  WakeSignals signals;
  int polls = 0;
  int ticks = 0;
  CycleSteps steps{
      [&] {
        if (++polls == 3) signals.raise_shutdown();
        return polls < 1000 ? PollOutcome::Work : PollOutcome::Idle;
      },
      [&] {
        ++ticks;
        return false;
      },
  };
  run_poll_loop(signals, clock, milliseconds{50}, steps);
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(ticks, 1);
}

TEST(SchedulerLoop, MaintenanceWorkAlsoResetsTheWait) {
  testing::ManualClock clock;
  WakeSignals signals;
  int cycle = 0;
  CycleSteps steps{
      [&] { return PollOutcome::Idle; },
      [&] {
        if (++cycle == 4) signals.raise_shutdown();
        return cycle == 3;
      },
  };
  run_poll_loop(signals, clock, milliseconds{0}, steps);
  // An interval of 0 backs off from 1 ms instead of spinning.
  EXPECT_EQ(clock.waits(), (std::vector<std::int64_t>{0, 2, 4, 0}));
}

// A timed step between cycles, on a slow poll interval of 2 s: the first
// comes 730 ms into a wait and makes no work, so the wait goes on to the end
// the cycle set; the second, 230 ms into the next wait, makes work, which is
// polled at once. Neither runs a tick.
TEST(SchedulerLoop, ATimedStepRunsWithinTheWaitAndWorkItMakesIsPolledAtOnce) {
  testing::ManualClock clock;
  WakeSignals signals;
  const std::int64_t start = clock.monotonic_ms();
  std::optional<std::int64_t> timed_at = start + 730;
  std::vector<std::string> events;
  CycleSteps steps{
      [&] {
        events.push_back("poll");
        if (std::count(events.begin(), events.end(), "poll") == 3) signals.raise_shutdown();
        return PollOutcome::Idle;
      },
      [&] {
        events.push_back("tick");
        return false;
      },
      [&]() -> std::optional<milliseconds> {
        if (!timed_at) return std::nullopt;
        return milliseconds{std::max<std::int64_t>(0, *timed_at - clock.monotonic_ms())};
      },
      [&] {
        events.push_back("timed");
        const bool first = *timed_at == start + 730;
        timed_at = first ? std::optional<std::int64_t>{start + 2230} : std::nullopt;
        return !first;
      },
  };
  run_poll_loop(signals, clock, milliseconds{2000}, steps);
  EXPECT_EQ(events, (std::vector<std::string>{"timed", "poll", "tick", "timed", "poll", "tick", "poll", "tick"}));
  EXPECT_EQ(clock.waits(), (std::vector<std::int64_t>{730, 1270, 230, 2000}));
}

// A store that fails every poll, and whose failing writes wake the loop
// as a change would (a full disk still touches the write-ahead log): the
// pause grows all the same, and a stop still ends it.
TEST(SchedulerLoop, AFailingStoreIsPolledAtAGrowingPauseItsOwnWakeupsDoNotCut) {
  testing::ManualClock clock;
  WakeSignals signals;
  int polls = 0;
  CycleSteps steps{
      [&] {
        signals.raise_wake();
        if (++polls == 6) return PollOutcome::Idle;
        if (polls == 8) signals.raise_shutdown();
        return PollOutcome::Failed;
      },
      [&] { return false; },
  };
  run_poll_loop(signals, clock, milliseconds{50}, steps);
  EXPECT_EQ(polls, 8);
  // After the recovery at the sixth poll, the wake-up it raised ends the
  // next wait at once: only failing cycles ignore them.
  EXPECT_EQ(clock.waits(), (std::vector<std::int64_t>{50, 100, 200, 400, 800, 1600, 100}));
}

}  // namespace
}  // namespace drovek::scheduler
