/*
 * Pins down when a failed job runs again. Most tests go through the form of next_retry_at_ms that
 * takes the random number as an argument, so results are exact down to the overflow edges; the
 * last one lets the function draw for itself and checks only the range. retry_policy_for supplies
 * the policy, from the task's settings or from built-in values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "core/scheduler/retry_delay.hpp"
#include "support/manual_clock.hpp"

namespace drovek::scheduler {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();

struct Case {
  const char* name;
  RetryPolicy policy;
  std::int32_t attempt;
  std::int64_t now;
  // Passed in by the row, so the jitter is known beforehand.
  std::uint64_t draw;
  std::int64_t expected;
};

// A draw equal to the ceiling lands exactly on it (draw mod (cap + 1)), so
// the table can name the ceiling each attempt gets.
TEST(SchedulerRetryDelay, NextRetryAtTable) {
  const RetryPolicy fallback{};
  const RetryPolicy listed{{5, 70}, 1000, 300'000};
  // Past the listed delays the ceiling is the base doubled once per attempt, cut at the maximum,
  // and the delay is draw mod (ceiling + 1). Attempt 1 gives 2000, so a draw of 2000 from now 1000
  // lands on 3000; at attempt 0 a draw of 1001 wraps to 0 and gives 1000. The doubling counts from
  // the attempt itself, not from the end of the list: attempt 2 after two listed delays has the
  // ceiling 1000 * 4 = 4000. Sums stop at kMax and do not overflow.
  const std::vector<Case> cases = {
      {"first failure: up to the base", fallback, 0, 1000, 1000, 2000},
      {"the draw wraps within 0..cap", fallback, 0, 1000, 1001, 1000},
      {"second failure doubles", fallback, 1, 1000, 2000, 3000},
      {"ceiling caps the delay", fallback, 20, 1000, 300'000, 301'000},
      {"ceiling wraps the draw", fallback, 20, 1000, 300'001, 1000},
      {"exponent capped at 30", RetryPolicy{{}, 1, kMax}, 30, 0, 1u << 30, 1 << 30},
      {"attempt 31 keeps the 30 ceiling", RetryPolicy{{}, 1, kMax}, 31, 0, 1u << 30, 1 << 30},
      {"huge attempt without undefined shift", RetryPolicy{{}, 1, kMax}, std::numeric_limits<std::int32_t>::max(), 0,
       1u << 30, 1 << 30},
      {"negative attempt takes the base", fallback, -5, 0, 1000, 1000},
      // kTop mod 2^63 is kMax: the saturated ceiling is reachable.
      {"base times 2^30 saturates", RetryPolicy{{}, kMax / 2, kMax}, 30, 0, kTop, kMax},
      {"listed delay for attempt 0", listed, 0, 1000, kTop, 1005},
      {"listed delay for attempt 1", listed, 1, 1000, kTop, 1070},
      {"past the list: exponential from attempt 2", listed, 2, 1000, 4000, 5000},
      {"zero ceiling: exactly now", RetryPolicy{{}, 1000, 0}, 3, 1000, kTop, 1000},
      {"negative ceiling: exactly now", RetryPolicy{{}, 1000, -5}, 3, 1000, kTop, 1000},
      {"negative base: exactly now", RetryPolicy{{}, -1000, 300'000}, 3, 1000, kTop, 1000},
      {"listed delay saturates near the end of time", RetryPolicy{{kMax}, 1000, 300'000}, 0, 10, 0, kMax},
      {"jitter saturates near the end of time", fallback, 0, kMax - 10, 1000, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_retry_at_ms(c.policy, c.attempt, c.now, c.draw), c.expected);
  }
}

TEST(SchedulerRetryDelay, PolicyComesFromTheTaskOrTheFallback) {
  TaskConfig config;
  config.retry_delays_ms = std::vector<std::int64_t>{10};
  config.retry_backoff_ms = 7;
  config.max_retry_delay_ms = 9;
  const RetryPolicy own = retry_policy_for(&config);
  EXPECT_EQ(own.delays_ms, std::vector<std::int64_t>{10});
  EXPECT_EQ(own.backoff_ms, 7);
  EXPECT_EQ(own.max_delay_ms, 9);
  // A task without settings gets these values, the same as a default-built RetryPolicy, which the
  // table above uses as its fallback.
  const RetryPolicy none = retry_policy_for(nullptr);
  EXPECT_TRUE(none.delays_ms.empty());
  EXPECT_EQ(none.backoff_ms, 1000);
  EXPECT_EQ(none.max_delay_ms, 300'000);
}

// Attempt 0 of the default policy may wait from 0 to 1000 ms, both ends included, so with the
// clock at 50,000 each of the 200 draws must fall between 50,000 and 51,000.
TEST(SchedulerRetryDelay, RandomRetriesStayWithinTheWindow) {
  testing::ManualClock clock(50'000);
  for (int i = 0; i < 200; ++i) {
    const std::int64_t at = next_retry_at_ms(RetryPolicy{}, 0, clock);
    ASSERT_GE(at, 50'000);
    ASSERT_LE(at, 51'000);
  }
}

}  // namespace
}  // namespace drovek::scheduler
