#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core/scheduler/cron.hpp"

namespace drovek::scheduler {
namespace {

// ms since the epoch of a wall-clock time in `zone` ("UTC" for UTC).
std::int64_t at(const char* zone_name, int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  cctz::time_zone zone;
  EXPECT_TRUE(cctz::load_time_zone(zone_name, &zone));
  const auto instant = cctz::convert(cctz::civil_second(y, mo, d, h, mi, s), zone);
  return instant.time_since_epoch().count() * 1000 + ms;
}

std::int64_t utc(int y, int mo, int d, int h, int mi, int s, int ms = 0) { return at("UTC", y, mo, d, h, mi, s, ms); }

struct NextCase {
  const char* expression;
  std::int64_t after;
  std::int64_t expected;
};

TEST(CronNextRun, FieldsRangesStepsListsAndDays) {
  // 2026-01-01 is a Thursday.
  const NextCase cases[] = {
      {"0 */5 * * * *", utc(2026, 1, 15, 12, 3, 20, 250), utc(2026, 1, 15, 12, 5, 0)},
      // Asked exactly at a firing second: the next one, never the same.
      {"30 * * * * *", utc(2026, 1, 15, 12, 0, 30), utc(2026, 1, 15, 12, 1, 30)},
      {"30 * * * * *", utc(2026, 1, 15, 12, 0, 29, 999), utc(2026, 1, 15, 12, 0, 30)},
      {"0 0 9-17/4 * * MON-FRI", utc(2026, 1, 17, 10, 0, 0), utc(2026, 1, 19, 9, 0, 0)},
      {"0 0 9-17/4 * * MON-FRI", utc(2026, 1, 19, 13, 0, 0), utc(2026, 1, 19, 17, 0, 0)},
      {"0 0 0 1,15 * *", utc(2026, 1, 2, 0, 0, 0), utc(2026, 1, 15, 0, 0, 0)},
      {"15/20 * * * * *", utc(2026, 1, 1, 0, 0, 36), utc(2026, 1, 1, 0, 0, 55)},
      // Both day fields restricted: either matches (Friday the 2nd before the 13th).
      {"0 0 0 13 * FRI", utc(2026, 1, 1, 0, 0, 0), utc(2026, 1, 2, 0, 0, 0)},
      {"0 0 0 13 * *", utc(2026, 1, 1, 0, 0, 0), utc(2026, 1, 13, 0, 0, 0)},
      {"0 0 0 13 * ?", utc(2026, 1, 1, 0, 0, 0), utc(2026, 1, 13, 0, 0, 0)},
      {"0 0 0 ? * 7", utc(2026, 1, 1, 0, 0, 0), utc(2026, 1, 4, 0, 0, 0)},
      {"0 0 0 29 2 *", utc(2026, 3, 1, 0, 0, 0), utc(2028, 2, 29, 0, 0, 0)},
      {"0 0 12 1 jun *", utc(2026, 1, 1, 0, 0, 0), utc(2026, 6, 1, 12, 0, 0)},
      {"0 0 0 1 1 * 2030", utc(2026, 1, 1, 0, 0, 0), utc(2030, 1, 1, 0, 0, 0)},
      {"0 0 0 1 1 * 2024,2031-2035/2", utc(2026, 1, 1, 0, 0, 0), utc(2031, 1, 1, 0, 0, 0)},
      {"@daily", utc(2026, 1, 1, 12, 0, 0), utc(2026, 1, 2, 0, 0, 0)},
      {"@hourly", utc(2026, 1, 1, 12, 0, 0), utc(2026, 1, 1, 13, 0, 0)},
      {"@weekly", utc(2026, 1, 1, 12, 0, 0), utc(2026, 1, 4, 0, 0, 0)},
      {"@monthly", utc(2026, 1, 1, 12, 0, 0), utc(2026, 2, 1, 0, 0, 0)},
      {"@yearly", utc(2026, 1, 1, 12, 0, 0), utc(2027, 1, 1, 0, 0, 0)},
      // Before the epoch the second is the floor: -1 ms lies in second -1.
      {"* * * * * *", -1, 0},
      {"  0   0  0 * * *  ", utc(2026, 1, 1, 12, 0, 0), utc(2026, 1, 2, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    auto next = next_run_after(c.expression, c.after);
    ASSERT_TRUE(next.ok()) << c.expression << ": " << next.error().to_string();
    EXPECT_EQ(*next, c.expected) << c.expression << " after " << c.after;
  }
}

TEST(CronNextRun, SchedulesThatNeverFireAgainEndWithAnError) {
  const struct {
    const char* expression;
    std::int64_t after;
  } cases[] = {
      {"0 0 0 31 2 *", utc(2026, 1, 1, 0, 0, 0)},
      {"0 0 0 30 2 *", utc(2026, 1, 1, 0, 0, 0)},
      {"0 0 0 1 1 * 2020", utc(2026, 1, 1, 0, 0, 0)},
      {"* * * * * *", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    auto next = next_run_after(c.expression, c.after);
    ASSERT_FALSE(next.ok()) << c.expression;
    EXPECT_EQ(next.error().to_string(), std::string("config error: no next run time for '") + c.expression + "'");
  }
}

TEST(CronNextRun, MalformedExpressionsAreConfigErrors) {
  const char* cases[] = {
      "0 */5 * * *",  // minutes first, as classic crontab lines
      "", "@every 5m", "60 * * * * *", "* 60 * * * *", "* * 24 * * *", "* * * 0 * *", "* * * 32 * *",
      "* * * * 13 *", "* * * * * 8", "*/0 * * * * *", "*/61 * * * * *", "5-1 * * * * *", "a * * * * *",
      "* * ? * * *", "1,,2 * * * * *", "99999999999 * * * * *", "0 0 0 1 1 * 1969", "0 0 0 L * *",
      "* * * * * * * *", "-1 * * * * *", "1- * * * * *", "0 0 0 1 FOO *",
  };
  for (const char* expression : cases) {
    auto next = next_run_after(expression, utc(2026, 1, 1, 0, 0, 0));
    ASSERT_FALSE(next.ok()) << expression;
    const std::string prefix = std::string("config error: invalid cron expression '") + expression + "': ";
    EXPECT_EQ(next.error().to_string().rfind(prefix, 0), 0u) << next.error().to_string();
  }
}

TEST(CronNextRun, NamedZoneFollowsItsClockChanges) {
  const char* ny = "America/New_York";  // 2026: 02:00 -> 03:00 on Mar 8, 02:00 -> 01:00 on Nov 1
  const NextCase cases[] = {
      // Local midnight moves from 05:00 to 04:00 UTC across the change.
      {"@daily", utc(2026, 3, 7, 12, 0, 0), utc(2026, 3, 8, 5, 0, 0)},
      {"@daily", utc(2026, 3, 9, 12, 0, 0), utc(2026, 3, 10, 4, 0, 0)},
      // 02:30 does not exist on Mar 8: it fires when the clock jumps, then
      // at 02:30 the day after, never skipped.
      {"0 30 2 * * *", at(ny, 2026, 3, 8, 0, 0, 0), utc(2026, 3, 8, 7, 0, 0)},
      {"0 30 2 * * *", utc(2026, 3, 8, 7, 0, 0), at(ny, 2026, 3, 9, 2, 30, 0)},
      // 01:30 happens twice on Nov 1: it fires once, at the first.
      {"0 30 1 * * *", at(ny, 2026, 11, 1, 0, 0, 0), utc(2026, 11, 1, 5, 30, 0)},
      {"0 30 1 * * *", utc(2026, 11, 1, 5, 30, 0), utc(2026, 11, 2, 6, 30, 0)},
      // Asked during the second pass of the repeated hour.
      {"0 30 1 * * *", utc(2026, 11, 1, 6, 10, 0), utc(2026, 11, 2, 6, 30, 0)},
      {"0 0 12 * * *", utc(2026, 7, 1, 0, 0, 0), utc(2026, 7, 1, 16, 0, 0)},
      // A schedule that runs every hour keeps running through both passes
      // of the repeated hour, each instant once ...
      {"0 */30 * * * *", utc(2026, 11, 1, 5, 30, 0), utc(2026, 11, 1, 6, 0, 0)},
      {"0 */30 * * * *", utc(2026, 11, 1, 6, 0, 0), utc(2026, 11, 1, 6, 30, 0)},
      {"0 */30 * * * *", utc(2026, 11, 1, 6, 10, 0), utc(2026, 11, 1, 6, 30, 0)},
      {"0 */30 * * * *", utc(2026, 11, 1, 6, 30, 0), utc(2026, 11, 1, 7, 0, 0)},
      {"0 0 * * * *", utc(2026, 11, 1, 5, 0, 0), utc(2026, 11, 1, 6, 0, 0)},
      // ... while one with fixed hours fires in the first pass only.
      {"0 30 0-3 * * *", utc(2026, 11, 1, 5, 30, 0), utc(2026, 11, 1, 7, 30, 0)},
      // Across the gap it fires once when the clock jumps, then goes on.
      {"0 */30 * * * *", utc(2026, 3, 8, 6, 45, 0), utc(2026, 3, 8, 7, 0, 0)},
      {"0 */30 * * * *", utc(2026, 3, 8, 7, 0, 0), utc(2026, 3, 8, 7, 30, 0)},
  };
  for (const auto& c : cases) {
    auto next = next_run_after_tz(c.expression, c.after, ny);
    ASSERT_TRUE(next.ok()) << c.expression << ": " << next.error().to_string();
    EXPECT_EQ(*next, c.expected) << c.expression << " after " << c.after;
  }
  auto berlin = next_run_after_tz("0 0 9 * * *", utc(2026, 1, 1, 0, 0, 0), "Europe/Berlin");
  ASSERT_TRUE(berlin.ok());
  EXPECT_EQ(*berlin, utc(2026, 1, 1, 8, 0, 0));
}

TEST(CronNextRun, UnknownZonesAreRejectedBeforeTheExpression) {
  for (const char* zone : {"Mars/Olympus_Mons", "", "../../etc/passwd", "/usr/share/zoneinfo/UTC", "Europe/Berlin "}) {
    auto next = next_run_after_tz("not cron", 0, zone);
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().to_string(), std::string("config error: invalid timezone '") + zone + "'");
  }
  auto bad_expression = next_run_after_tz("not cron", 0, "UTC");
  ASSERT_FALSE(bad_expression.ok());
  EXPECT_EQ(bad_expression.error().to_string().rfind("config error: invalid cron expression 'not cron': ", 0), 0u);
}

}  // namespace
}  // namespace drovek::scheduler
