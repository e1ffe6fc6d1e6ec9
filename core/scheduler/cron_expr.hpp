#pragma once
// A parsed cron schedule: seconds, minutes, hours, day of month, month, day
// of week and an optional year, or one of the @ shorthands. Each field is
// the set of values it accepts; matching a wall-clock time is a lookup per
// field.
#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace drovek::scheduler {

// Years a year field may name; a schedule without a year field has no limit.
inline constexpr int kCronMinYear = 1970;
inline constexpr int kCronMaxYear = 9999;

struct CronSchedule {
  std::bitset<60> seconds;
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days_of_month;  // 1..31
  std::bitset<13> months;         // 1..12
  std::bitset<7> days_of_week;    // 0 = Sunday
  // Sorted; empty when the expression has no year field (every year).
  std::vector<int> years;
  // Both day fields restricted: a day matches when either matches, as
  // crontab users expect ("the 1st and every Monday").
  bool day_fields_either = false;

  bool day_matches(int day_of_month, int day_of_week) const;
  bool year_matches(std::int64_t year) const;
};

// A malformed expression is the configuration error "invalid cron
// expression '{}': {}" with the reason.
Result<CronSchedule> parse_cron(std::string_view expression);

}  // namespace drovek::scheduler
