/*
 * Checks when the maintenance tick runs its four steps, in which order, with what time, and what
 * it reports back, without doing any real maintenance. Recording steps take the place of the real
 * ones and append each call to `runs_`, tagged with `tick_`, which the test itself has to set.
 * Each call also moves the clock on by a millisecond, so a reading shared between steps would
 * show. Tests that reuse the fixture for several cases clear `runs_` before each one. The later
 * tests cover the periodic step's second trigger, a stored look time, and the wrap-around of the
 * counters.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler/maintenance.hpp"
#include "support/scheduler_harness.hpp"

namespace drovek::scheduler {
namespace {

using testing::SchedulerHarness;

// Steps that only record when they ran and what they were given.
class SchedulerMaintenanceTick : public SchedulerHarness {
 protected:
  struct Run {
    // Copied from the fixture's `tick_`, not from the scheduler's counters, so it is right only if
    // the test keeps `tick_` up to date.
    std::uint32_t tick;
    std::string step;
    std::int64_t now;
  };

  // The step copies its name and answer but keeps a pointer to the fixture, so it must not outlive
  // the test.
  MaintenanceStep recording(const std::string& name, Result<bool> answer = false) {
    return [this, name, answer](SchedulerState&, std::int64_t now) -> Result<bool> {
      runs_.push_back(Run{tick_, name, now});
      clock_->advance(1);  // the next step must take a reading of its own
      return answer;
    };
  }

  MaintenanceSteps all_recording(Result<bool> periodic_answer = true) {
    // The steps are given by position, so their order here has to match the members of
    // `MaintenanceSteps`; the names serve only for the record.
    return MaintenanceSteps{recording("reap"), recording("periodic", periodic_answer), recording("retention"),
                            recording("dlq_retry")};
  }

  // Per step, the ticks (counted from 1) at which it ran.
  std::map<std::string, std::vector<std::uint32_t>> run_ticks(SchedulerConfig config, std::uint32_t ticks) {
    auto state = make_state({"default"}, std::move(config));
    const MaintenanceSteps steps = all_recording();
    TickCounters counters;
    runs_.clear();
    // The member itself is the loop variable, so each recorded run picks up the tick that is being
    // executed.
    for (tick_ = 1; tick_ <= ticks; ++tick_) run_maintenance_tick(*state, counters, steps);
    std::map<std::string, std::vector<std::uint32_t>> by_step;
    // Runs are appended in the order they happened, so each list ascends and its front is the
    // first tick. A step that never ran gets no entry.
    for (const Run& run : runs_) by_step[run.step].push_back(run.tick);
    return by_step;
  }

  std::uint32_t tick_ = 0;
  std::vector<Run> runs_;
};

TEST_F(SchedulerMaintenanceTick, EachStepRunsOnItsOwnPeriod) {
  struct Case {
    const char* name;
    std::function<void(SchedulerConfig&)> configure;
    // Per step: first tick it runs at (0: never) and how often in 2400 ticks.
    std::map<std::string, std::pair<std::uint32_t, std::size_t>> expected;
  };
  // The counts are whole periods in 2400 ticks: 2400/100 = 24, 2400/60 = 40, 2400/1200 = 2, and
  // 2400/7 gives 342 with 6 ticks left over. Retrying dead letters needs both a delay and a period
  // other than 0, so it stays off by default, where no delay is set, and in the last case, where
  // its period is 0.
  const std::vector<Case> cases = {
      {"defaults", [](SchedulerConfig&) {},
       {{"reap", {100, 24}}, {"periodic", {60, 40}}, {"retention", {1200, 2}}, {"dlq_retry", {0, 0}}}},
      {"dead letters retried once a delay is set", [](SchedulerConfig& c) { c.dlq_auto_retry_delay_ms = 1000; },
       {{"reap", {100, 24}}, {"periodic", {60, 40}}, {"retention", {1200, 2}}, {"dlq_retry", {60, 40}}}},
      {"period 0 turns reap and retention off",
       [](SchedulerConfig& c) {
         c.reap_interval = 0;
         c.cleanup_interval = 0;
       },
       {{"reap", {0, 0}}, {"periodic", {60, 40}}, {"retention", {0, 0}}, {"dlq_retry", {0, 0}}}},
      {"custom periods",
       [](SchedulerConfig& c) {
         c.reap_interval = 7;
         c.periodic_interval = 1;
         c.cleanup_interval = 2400;
         c.dlq_auto_retry_interval = 0;
         c.dlq_auto_retry_delay_ms = 1;
       },
       {{"reap", {7, 342}}, {"periodic", {1, 2400}}, {"retention", {2400, 1}}, {"dlq_retry", {0, 0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulerConfig config;
    c.configure(config);
    const auto ran = run_ticks(config, 2400);
    for (const auto& [step, expected] : c.expected) {
      SCOPED_TRACE(step);
      const auto found = ran.find(step);
      // A step missing from the map becomes an empty list, which matches the expected pair {0, 0}.
      const std::vector<std::uint32_t> ticks = found == ran.end() ? std::vector<std::uint32_t>{} : found->second;
      EXPECT_EQ(ticks.empty() ? 0u : ticks.front(), expected.first);
      EXPECT_EQ(ticks.size(), expected.second);
    }
  }
}

TEST_F(SchedulerMaintenanceTick, StepsDueTogetherRunInTableOrderEachWithItsOwnNow) {
  SchedulerConfig config;
  config.reap_interval = 2;
  config.periodic_interval = 2;
  config.cleanup_interval = 2;
  config.dlq_auto_retry_interval = 2;
  // Without a delay the dead-letter step would stay off and only three steps would run.
  config.dlq_auto_retry_delay_ms = 1;
  auto state = make_state({"default"}, config);
  const MaintenanceSteps steps = all_recording();
  TickCounters counters;

  tick_ = 1;
  EXPECT_FALSE(run_maintenance_tick(*state, counters, steps));
  EXPECT_TRUE(runs_.empty());
  tick_ = 2;
  const std::int64_t start = clock_->now_ms();
  EXPECT_TRUE(run_maintenance_tick(*state, counters, steps));
  // Stops the test here on a wrong count, since the loop below indexes `runs_`.
  ASSERT_EQ(runs_.size(), 4u);
  const std::vector<std::string> order{"reap", "periodic", "retention", "dlq_retry"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(runs_[i].step, order[i]);
    // Each step before this one moved the clock by 1 ms, so the four see start, start + 1, start +
    // 2 and start + 3. One reading taken for the whole tick would give them all the same value.
    EXPECT_EQ(runs_[i].now, start + static_cast<std::int64_t>(i));
  }
}

TEST_F(SchedulerMaintenanceTick, OnlyAPeriodicStepThatDidItsWorkCountsAsWork) {
  struct Case {
    const char* name;
    // A Result, so that a case can stand for a step that fails as well as for one that answers
    // true or false.
    Result<bool> periodic;
    bool periodic_due;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"periodic read its tasks", true, true, true},
      {"periodic could not read", false, true, false},
      {"periodic failed", CoreError::storage("disk gone"), true, false},
      {"periodic not due", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulerConfig config;
    config.reap_interval = 1;
    // Each case runs a single tick with fresh counters: period 1 is due on it, period 2 is not.
    config.periodic_interval = c.periodic_due ? 1 : 2;
    config.cleanup_interval = 1;
    auto state = make_state({"default"}, config);
    // Every other step claims work; only the periodic answer may count.
    const MaintenanceSteps steps{recording("reap", true), recording("periodic", c.periodic),
                                 recording("retention", true), recording("dlq_retry", true)};
    TickCounters counters;
    runs_.clear();
    EXPECT_EQ(run_maintenance_tick(*state, counters, steps), c.expected);
    // A failing step does not keep the later ones from running.
    EXPECT_EQ(runs_.back().step, "retention");
  }
}

// Besides its counter, the periodic step runs once the instant its last look
// set has come, in a tick or alone (the loop's timed look, which waits for
// the time the state gives); the instant is cleared before the step, which
// sets it anew.
TEST_F(SchedulerMaintenanceTick, ThePeriodicStepAlsoRunsWhenItsLookIsDue) {
  struct Case {
    const char* name;
    std::uint32_t periodic_interval;
    // Zero or a negative offset means the look is due; an empty value leaves the state without
    // one.
    std::optional<std::int64_t> look_in;  // from the clock's now
    bool runs;
    std::optional<std::int64_t> waits;  // what the loop is told to wait for it
  };
  const std::vector<Case> cases = {
      {"no look set", 60, std::nullopt, false, std::nullopt},
      {"look due now", 60, 0, true, 0},
      {"look overdue", 60, -5000, true, 0},
      {"look still ahead", 60, 250, false, 250},
      {"step turned off", 0, -5000, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulerConfig config;
    // With reap and retention off, and no dead-letter delay set, a recorded run can only be the
    // periodic step.
    config.reap_interval = 0;
    config.cleanup_interval = 0;
    config.periodic_interval = c.periodic_interval;
    auto state = make_state({"default"}, config);
    if (c.look_in) state->periodic_check_at = clock_->now_ms() + *c.look_in;
    const MaintenanceSteps steps = all_recording();
    TickCounters counters;
    runs_.clear();
    // This is tick 1 of a period of 60, so the counter can't be what starts the step; only the
    // look can.
    EXPECT_EQ(run_maintenance_tick(*state, counters, steps), c.runs);
    EXPECT_EQ(runs_.size(), c.runs ? 1u : 0u);
    if (!c.runs) continue;
    // The recording step set no new look: the next tick leaves it to the counter.
    EXPECT_FALSE(state->periodic_check_at.has_value());
    EXPECT_FALSE(run_maintenance_tick(*state, counters, steps));
    EXPECT_EQ(runs_.size(), 1u);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("alone: ") + c.name);
    SchedulerConfig config;
    config.periodic_interval = c.periodic_interval;
    auto state = make_state({"default"}, config);
    if (c.look_in) state->periodic_check_at = clock_->now_ms() + *c.look_in;
    // Read before the look runs, because running it clears the instant. An overdue look gives a
    // wait of 0, not -5000, and a step that is off gives no wait even with an overdue instant
    // stored.
    const auto waits = periodic_look_in(*state);
    EXPECT_EQ(waits ? std::optional<std::int64_t>{waits->count()} : std::nullopt, c.waits);
    runs_.clear();
    EXPECT_EQ(run_periodic_look(*state, all_recording()), c.runs);
    // Alone, the step runs by itself: no other step runs with it.
    EXPECT_EQ(runs_.size(), c.runs ? 1u : 0u);
    for (const Run& run : runs_) EXPECT_EQ(run.step, "periodic");
    // The instant is used up only by a run: a look still ahead, or one belonging to a step that is
    // off, stays stored.
    EXPECT_EQ(state->periodic_check_at.has_value(), c.look_in.has_value() && !c.runs);
  }
}

TEST_F(SchedulerMaintenanceTick, CountersWrapWithoutWakingAStepThatIsOff) {
  SchedulerConfig config;
  config.reap_interval = 0;
  config.periodic_interval = 100;
  config.cleanup_interval = 0;
  auto state = make_state({"default"}, config);
  constexpr std::uint32_t kLast = std::numeric_limits<std::uint32_t>::max();
  // Each counter is one step short of wrapping, so the next tick takes it to 0.
  TickCounters counters{kLast, kLast, kLast, kLast};

  // The periodic step is due because the wrapped counter is 0, which counts as a multiple of 100;
  // the unwrapped 4,294,967,296 would not be one.
  EXPECT_TRUE(run_maintenance_tick(*state, counters, all_recording()));
  // Reap's counter has also reached 0, yet its period of 0 must keep it from running, as the
  // single recorded run below confirms.
  EXPECT_EQ(counters.reap, 0u);
  EXPECT_EQ(counters.dlq_retry, 0u);
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].step, "periodic");
}

}  // namespace
}  // namespace drovek::scheduler
