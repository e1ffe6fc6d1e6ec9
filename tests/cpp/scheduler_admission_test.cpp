#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler/codel.hpp"
#include "core/scheduler/rate.hpp"

namespace drovek::scheduler {
namespace {

TEST(SchedulerAdmission, ParseRateTable) {
  struct Case {
    const char* text;
    std::optional<RateSpec> expected;
  };
  const std::vector<Case> cases = {
      {"100/m", RateSpec{100, 100.0 / 60}},
      {" 5 / hour ", RateSpec{5, 5.0 / 3600}},
      {"2.5/s", RateSpec{2.5, 2.5}},
      {"10/sec", RateSpec{10, 10}},
      {"10/second", RateSpec{10, 10}},
      {"60/min", RateSpec{60, 1}},
      {"60/minute", RateSpec{60, 1}},
      {"7200/hr", RateSpec{7200, 2}},
      {"7200/h", RateSpec{7200, 2}},
      {"+3/s", RateSpec{3, 3}},
      {"1e2/s", RateSpec{100, 100}},
      {"0/s", RateSpec{0, 0}},
      {"\xC2\xA0" "4/s\xE2\x80\x83", RateSpec{4, 4}},  // no-break space, em space
      {"10/seconds", std::nullopt},
      {"10/S", std::nullopt},
      {"10", std::nullopt},
      {"10/s/x", std::nullopt},
      {"ten/s", std::nullopt},
      {"10/d", std::nullopt},
      {"10/", std::nullopt},
      {"/s", std::nullopt},
      {"", std::nullopt},
      {"NaN/s", std::nullopt},
      {"nan/s", std::nullopt},
      {"inf/s", std::nullopt},
      {"infinity/m", std::nullopt},
      {"-1/s", std::nullopt},
      {"1e999/s", std::nullopt},
      {"1 0/s", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_rate(c.text);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (!parsed) continue;
    EXPECT_DOUBLE_EQ(parsed->capacity, c.expected->capacity);
    EXPECT_DOUBLE_EQ(parsed->refill_per_sec, c.expected->refill_per_sec);
  }
}

// Each row: a job claimed at `now` that waited `sojourn` ms; whether it is
// dropped and the queue state afterwards.
struct CodelRow {
  std::int64_t now;
  std::int64_t sojourn;
  bool dropped;
  bool dropping;
  std::uint32_t count;
  std::int64_t drop_next;
};

TEST(SchedulerAdmission, CodelScenario) {
  const CodelParams params{100, 1000};
  const std::vector<CodelRow> rows = {
      {0, 150, false, false, 0, 0},          // first above target: first_above_time = 1000
      {500, 150, false, false, 0, 0},        // not sustained yet
      {1200, 150, true, true, 1, 2200},      // sustained: enter dropping
      {1500, 150, false, true, 1, 2200},     // before drop_next
      {2200, 150, true, true, 2, 2907},      // interval / sqrt(2) = 707
      {2300, 50, false, false, 2, 2907},     // below target: leave dropping, keep count
      {5000, 150, false, false, 2, 2907},    // new overload begins
      {6000, 150, true, true, 1, 7000},      // count 2 is not above 2: restart at 1
      {7000, 150, true, true, 2, 7707},
      {7707, 150, true, true, 3, 8284},      // 1000 / sqrt(3) = 577
      {8284, 150, true, true, 4, 8784},      // 1000 / 2
      {8300, 0, false, false, 4, 8784},
      {8400, 150, false, false, 4, 8784},    // first_above_time = 9400
      {9400, 150, true, true, 2, 10107},     // within 8 intervals of drop_next: count - 2
  };
  CodelQueueState st;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.now);
    EXPECT_EQ(codel_should_drop(st, params, row.sojourn, row.now), row.dropped);
    EXPECT_EQ(st.dropping, row.dropping);
    EXPECT_EQ(st.count, row.count);
    EXPECT_EQ(st.drop_next, row.drop_next);
  }
}

TEST(SchedulerAdmission, CodelLongPauseRestartsTheCountAndSojournIsNeverNegative) {
  const CodelParams params{100, 1000};
  CodelQueueState st{0, 10'000, 9, false};
  EXPECT_FALSE(codel_should_drop(st, params, 500, 100'000));
  EXPECT_TRUE(codel_should_drop(st, params, 500, 101'000));
  EXPECT_EQ(st.count, 1u);  // more than 8 intervals since drop_next

  EXPECT_EQ(codel_sojourn_ms(5000, 4000), 0);  // due in the future
  EXPECT_EQ(codel_sojourn_ms(4000, 5500), 1500);
  EXPECT_EQ(codel_sojourn_ms(std::numeric_limits<std::int64_t>::min(), 1), std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace drovek::scheduler
