/*
 * Tests the circuit breaker that refuses calls of a failing task, on two levels. The first tests
 * feed allow, failure and success events to a CircuitBreakerState in memory; the fixture tests go
 * through a SQLite store and check what was written. Event times are plain arguments in
 * milliseconds, so no test sleeps and the edges of windows and cool-downs can be hit exactly.
 * Failures open the breaker, an allow after the cool-down makes it half-open, and the probe
 * results then close or reopen it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/scheduler/circuit_breaker.hpp"
#include "core/scheduler/state.hpp"
#include "core/storage/dispatch/coordination.hpp"
#include "core/storage/sqlite/connect.hpp"
#include "support/temp_dir.hpp"

namespace drovek::scheduler {
namespace {

enum class Ev { Allow, Fail, Ok };
constexpr auto Closed = BreakerState::Closed;
constexpr auto Open = BreakerState::Open;
constexpr auto Half = BreakerState::HalfOpen;

// An Allow step that leaves `allowed` out still demands that the call is let through, and `after`
// is checked for every kind of event.
struct Step {
  Ev event;
  std::int64_t at;
  BreakerState after;
  bool allowed = true;  // checked for Allow only
};

struct Scenario {
  const char* name;
  BreakerSettings settings;
  std::vector<Step> steps;
};

// Takes the fields in the order of the struct, times in milliseconds. settings(1, 1000, 5000, 2,
// 0.5) opens on the first failure, refuses for 5000 ms, then grants two probes and closes if at
// least half of their results are successes.
BreakerSettings settings(std::int32_t threshold, std::int64_t window, std::int64_t cooldown, std::int32_t probes,
                         double rate) {
  return BreakerSettings{threshold, window, cooldown, probes, rate};
}

// The half-open verdict depends on what the rate still permits: with 0.8 of 5 probes, 4 must
// succeed, so one failure leaves 4 possible and the state stays half-open, while a second leaves 3
// of 5, or 0.6, and reopens at once.
TEST(SchedulerBreaker, StateMachineScenarios) {
  // In the probe row the allow at 100 makes the transition and is not counted, so 101 and 102 use
  // up the two probes and 150 is refused. At 200 the half-open state has lasted a full cool-down
  // without a result, which reopens it; the next cool-down runs from there, so 299 is refused and
  // 300 is let through.
  const std::vector<Scenario> scenarios = {
      {"threshold one opens on the first failure",
       settings(1, 1000, 5000, 2, 0.5),
       {{Ev::Allow, 10, Closed, true}, {Ev::Fail, 20, Open}, {Ev::Allow, 30, Open, false}}},
      {"failures exactly window apart count together",
       settings(2, 1000, 5000, 2, 0.5),
       {{Ev::Fail, 100, Closed}, {Ev::Fail, 1100, Open}}},
      {"one millisecond past the window restarts the count",
       settings(2, 1000, 5000, 2, 0.5),
       {{Ev::Fail, 100, Closed}, {Ev::Fail, 1101, Closed}, {Ev::Fail, 1500, Open}}},
      {"cooldown: refused before, half-open at its end",
       settings(1, 1000, 5000, 2, 0.5),
       {{Ev::Fail, 0, Open}, {Ev::Allow, 4999, Open, false}, {Ev::Allow, 5000, Half, true}}},
      {"zero cooldown goes half-open at the next allow",
       settings(1, 1000, 0, 2, 0.5),
       {{Ev::Fail, 0, Open}, {Ev::Allow, 0, Half, true}}},
      {"probes: max probes after the transition, then refused until cooldown, then reopened",
       settings(1, 1000, 100, 2, 0.5),
       {{Ev::Fail, 0, Open},
        {Ev::Allow, 100, Half, true},
        {Ev::Allow, 101, Half, true},
        {Ev::Allow, 102, Half, true},
        {Ev::Allow, 150, Half, false},
        {Ev::Allow, 200, Open, false},
        {Ev::Allow, 299, Open, false},
        {Ev::Allow, 300, Half, true}}},
      {"success rate 0.8 of 5: one probe failure keeps it half-open, a second reopens",
       settings(1, 1000, 100, 5, 0.8),
       {{Ev::Fail, 0, Open}, {Ev::Allow, 100, Half}, {Ev::Fail, 110, Half}, {Ev::Fail, 120, Open}}},
      {"success rate 0.8 of 5: S S F S S closes at the fifth result",
       settings(1, 1000, 100, 5, 0.8),
       {{Ev::Fail, 0, Open},
        {Ev::Allow, 100, Half},
        {Ev::Ok, 101, Half},
        {Ev::Ok, 102, Half},
        {Ev::Fail, 103, Half},
        {Ev::Ok, 104, Half},
        {Ev::Ok, 105, Closed}}},
      {"all probe results in below the rate reopens",
       settings(1, 1000, 100, 2, 1.0),
       {{Ev::Fail, 0, Open}, {Ev::Allow, 100, Half}, {Ev::Ok, 101, Half}, {Ev::Fail, 102, Open}}},
      {"a success while open closes it",
       settings(1, 1000, 100000, 2, 0.5),
       {{Ev::Fail, 0, Open}, {Ev::Ok, 10, Closed}, {Ev::Allow, 11, Closed, true}}},
      {"a success in closed clears the count",
       settings(3, 1000, 100, 2, 0.5),
       {{Ev::Fail, 0, Closed}, {Ev::Fail, 10, Closed}, {Ev::Ok, 20, Closed}, {Ev::Fail, 30, Closed},
        {Ev::Fail, 40, Closed}, {Ev::Fail, 50, Open}}},
  };
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    CircuitBreakerState st = breaker_initial("t", scenario.settings);
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = scenario.steps[i];
      if (step.event == Ev::Allow) {
        EXPECT_EQ(breaker_apply_allow(st, step.at).allowed, step.allowed);
      } else if (step.event == Ev::Fail) {
        breaker_apply_failure(st, step.at);
      } else {
        breaker_apply_success(st, step.at);
      }
      EXPECT_EQ(st.state, static_cast<std::int32_t>(step.after));
    }
  }
}

TEST(SchedulerBreaker, ReopeningClearsTheHalfOpenCountsAndStampsOpenedAt) {
  CircuitBreakerState st = breaker_initial("t", settings(1, 1000, 100, 5, 0.8));
  breaker_apply_failure(st, 0);
  ASSERT_TRUE(breaker_apply_allow(st, 100).allowed);
  // The allow at 100 was the transition itself; this one counts as a probe, so the probe count is
  // above zero before the reopening and the check for 0 below means something.
  breaker_apply_allow(st, 101);
  breaker_apply_failure(st, 110);
  breaker_apply_failure(st, 120);
  EXPECT_EQ(st.state, static_cast<std::int32_t>(Open));
  EXPECT_EQ(st.opened_at, 120);
  EXPECT_FALSE(st.half_open_at.has_value());
  EXPECT_EQ(st.half_open_probe_count, 0);
  EXPECT_EQ(st.half_open_failure_count, 0);
  // Not cleared by the reopening: the failure at 0 plus the two half-open ones.
  EXPECT_EQ(st.failure_count, 3);
  // The cool-down runs from the reopening, not from the first opening.
  EXPECT_FALSE(breaker_apply_allow(st, 219).allowed);
  EXPECT_TRUE(breaker_apply_allow(st, 220).allowed);
}

TEST(SchedulerBreaker, UnknownStateBehavesAsClosed) {
  CircuitBreakerState st = breaker_initial("t", settings(1, 1000, 100, 5, 0.8));
  // The state is a plain integer in the record, so it can hold a value that matches no enumerator.
  // The threshold of 1 lets a single failure show that failures still count.
  st.state = 7;
  EXPECT_TRUE(breaker_apply_allow(st, 0).allowed);
  breaker_apply_failure(st, 0);
  EXPECT_EQ(st.state, static_cast<std::int32_t>(Open));
}

class SchedulerBreakerStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sqlite_connect_backend(dir_.file("q.db"), 4, true);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    backend_ = StorageBackend{*opened};
  }
  // Reads straight from storage, past the breaker functions, so a test sees only what was
  // persisted. A missing record and a failed load both give nullopt, but the failed load also
  // fails the test.
  std::optional<CircuitBreakerState> stored(const std::string& task) {
    auto loaded = storage_load_circuit_breaker(backend_, task);
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? *loaded : std::nullopt;
  }

  // Declared before the backend, so the backend is destroyed first, while the directory object
  // still exists.
  testing::TempDir dir_;
  StorageBackend backend_;
};

TEST_F(SchedulerBreakerStore, UnregisteredTaskIsNeverBlockedAndNothingIsWritten) {
  auto allowed = breaker_allow(backend_, "free", 0);
  ASSERT_TRUE(allowed.ok());
  EXPECT_TRUE(*allowed);
  ASSERT_TRUE(breaker_record_failure(backend_, "free", 0).ok());
  ASSERT_TRUE(breaker_record_success(backend_, "free", 0).ok());
  EXPECT_FALSE(stored("free").has_value());
}

TEST_F(SchedulerBreakerStore, RegisterKeepsAnExistingRecordAndTransitionsPersist) {
  ASSERT_TRUE(breaker_register(backend_, "send", settings(1, 1000, 5000, 2, 0.5)).ok());
  ASSERT_TRUE(breaker_register(backend_, "send", settings(9, 9, 9, 9, 0.9)).ok());
  // Still 1 from the first registration, though the second call succeeded. The steps below rely on
  // it: one failure must open the breaker.
  ASSERT_EQ(stored("send")->threshold, 1);

  ASSERT_TRUE(breaker_record_failure(backend_, "send", 1000).ok());
  auto refused = breaker_allow(backend_, "send", 2000);
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(*refused);
  auto probe = breaker_allow(backend_, "send", 6000);
  ASSERT_TRUE(probe.ok());
  EXPECT_TRUE(*probe);
  EXPECT_EQ(stored("send")->state, static_cast<std::int32_t>(Half));
  EXPECT_EQ(stored("send")->half_open_at, 6000);
}

TEST_F(SchedulerBreakerStore, APassJudgesItsJobsOnOneCopyAndStoresItOnce) {
  ASSERT_TRUE(breaker_register(backend_, "send", settings(1, 1000, 100, 2, 0.5)).ok());
  ASSERT_TRUE(breaker_record_failure(backend_, "send", 0).ok());
  std::vector<bool> allowed;
  {
    // Leaving this block ends the pass and writes its copy, so the checks of the stored state
    // further down depend on the braces.
    BreakerPass pass(backend_);
    // The transition to half-open, its two probes, then refusals: as many
    // separate reads would answer.
    for (int i = 0; i < 5; ++i) {
      auto verdict = pass.allow("send", 100);
      ASSERT_TRUE(verdict.ok());
      allowed.push_back(*verdict);
    }
    auto free = pass.allow("free", 100);
    ASSERT_TRUE(free.ok() && *free);
    // Nothing is stored before the pass ends.
    EXPECT_EQ(stored("send")->state, static_cast<std::int32_t>(Open));
  }
  EXPECT_EQ(allowed, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(stored("send")->state, static_cast<std::int32_t>(Half));
  // Three calls were let through, but the first was the transition.
  EXPECT_EQ(stored("send")->half_open_probe_count, 2);
  EXPECT_FALSE(stored("free").has_value());

  // Several successes of one task count as many, in one read and one write.
  ASSERT_TRUE(breaker_record_successes(backend_, "send", 2, 150).ok());
  EXPECT_EQ(stored("send")->state, static_cast<std::int32_t>(Closed));
}

TEST_F(SchedulerBreakerStore, TaskIsInstalledEvenWhenItsBreakerCannotBeCreated) {
  // Built while the breaker table still exists, so dropping it can affect only what follows.
  auto state = scheduler_new(backend_, {"default"}, SchedulerConfig{}, std::nullopt);
  auto connection = std::get<SqliteBackend>(backend_).pool->checkout();
  ASSERT_TRUE(connection.ok());
  ASSERT_TRUE((*connection)->exec("DROP TABLE circuit_breakers").ok());
  TaskConfig config;
  config.circuit_breaker = settings(1, 1000, 5000, 2, 0.5);
  config.max_retries = 7;
  register_task(*state, "fragile", config);
  config.max_retries = 9;
  register_task(*state, "fragile", config);  // the later registration wins
  ASSERT_TRUE(state->task_configs.contains("fragile"));
  EXPECT_EQ(state->task_configs.at("fragile").max_retries, 9);
}

}  // namespace
}  // namespace drovek::scheduler
