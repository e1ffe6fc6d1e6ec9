/*
 * Checks integer arithmetic that stops at the ends of the 64-bit range, the conversion of seconds
 * and nanoseconds into clamped epoch readings, and the clocks.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/time.hpp"

namespace drovek {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(CoreTimeTest, ArithmeticSaturatesAtBothEnds) {
  EXPECT_EQ(sat_add(kMax, 1), kMax);
  EXPECT_EQ(sat_add(kMax - 5, 10), kMax);
  EXPECT_EQ(sat_add(kMin, -1), kMin);
  EXPECT_EQ(sat_add(-5, 3), -2);
  EXPECT_EQ(sat_sub(kMin, 1), kMin);
  // Negating the minimum gives 2^63, one past kMax, so the result stops at the top.
  EXPECT_EQ(sat_sub(0, kMin), kMax);
  EXPECT_EQ(sat_sub(kMax, -1), kMax);
  EXPECT_EQ(sat_sub(1000, 30000), -29000);
  // kMax / 2 + 1 is 2^62; doubled, it is one past kMax.
  EXPECT_EQ(sat_mul(kMax / 2 + 1, 2), kMax);
  EXPECT_EQ(sat_mul(kMin, -1), kMax);
  EXPECT_EQ(sat_mul(kMin / 2 - 1, 2), kMin);
  EXPECT_EQ(sat_mul(-4, 5), -20);
}

TEST(CoreTimeTest, ClockReadingsClampToTheEpochAndTheRange) {
  EXPECT_EQ(epoch_ms_from_parts(-1, 999'999'999), 0);
  // A partial millisecond is cut off, not rounded: 1000 + 999.999999 gives 1999.
  EXPECT_EQ(epoch_ms_from_parts(1, 999'999'999), 1999);
  EXPECT_EQ(epoch_ms_from_parts(kMax / 1000 + 1, 0), kMax);
  EXPECT_EQ(epoch_ns_from_parts(kMax / 1'000'000'000 + 1, 0), kMax);
  EXPECT_EQ(epoch_ns_from_parts(-3, 0), 0);
}

TEST(CoreTimeTest, ClocksAdvance) {
  const std::int64_t ms = now_ms();
  EXPECT_GT(ms, 1'600'000'000'000);  // after 2020
  EXPECT_LE(ms, now_ms());
  const std::int64_t a = monotonic_ns();
  EXPECT_LE(a, monotonic_ns());
}

}  // namespace
}  // namespace drovek
