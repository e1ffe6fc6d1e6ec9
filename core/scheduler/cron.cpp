#include "core/scheduler/cron.hpp"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include "core/scheduler/cron_expr.hpp"

namespace drovek::scheduler {

namespace {

using Seconds = cctz::time_point<cctz::seconds>;

// The calendar repeats every 400 years, so a schedule without a year field
// that matches nothing in that span matches nothing ever.
constexpr std::int64_t kSearchYears = 400;
// A guard on top of the calendar bound; the field-by-field walk needs far
// fewer steps for any schedule.
constexpr std::int64_t kMaxSteps = 10'000'000;

CoreError no_next_run(std::string_view expression) {
  return CoreError(ErrorKind::Config, fmt::format("no next run time for '{}'", expression));
}

// IANA names are letters, digits and "/_-+"; anything else (a path, "..",
// an empty name) never reaches the zone loader.
bool plausible_zone_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
           c == '-' || c == '+';
  });
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

// The absolute instant of a local time: a skipped time maps to the moment
// the clock jumps, a repeated one to its first occurrence.
Seconds resolve_local(const cctz::time_zone& zone, const cctz::civil_second& local) {
  const cctz::time_zone::civil_lookup lookup = zone.lookup(local);
  switch (lookup.kind) {
    case cctz::time_zone::civil_lookup::SKIPPED: return lookup.trans;
    case cctz::time_zone::civil_lookup::REPEATED: return lookup.pre;
    case cctz::time_zone::civil_lookup::UNIQUE: break;
  }
  return lookup.pre;
}

int weekday_number(const cctz::civil_day& day) {
  switch (cctz::get_weekday(day)) {
    case cctz::weekday::sunday: return 0;
    case cctz::weekday::monday: return 1;
    case cctz::weekday::tuesday: return 2;
    case cctz::weekday::wednesday: return 3;
    case cctz::weekday::thursday: return 4;
    case cctz::weekday::friday: return 5;
    case cctz::weekday::saturday: return 6;
  }
  return 0;
}

bool matches(const CronSchedule& schedule, const cctz::civil_second& t) {
  return schedule.year_matches(t.year()) && schedule.months.test(static_cast<std::size_t>(t.month())) &&
         schedule.day_matches(t.day(), weekday_number(cctz::civil_day(t))) &&
         schedule.hours.test(static_cast<std::size_t>(t.hour())) &&
         schedule.minutes.test(static_cast<std::size_t>(t.minute())) &&
         schedule.seconds.test(static_cast<std::size_t>(t.second()));
}

// The first matching local time after `after`, each local time taken at its
// first occurrence (seconds since the epoch).
std::optional<std::int64_t> walk_local_times(const CronSchedule& schedule, const cctz::time_zone& zone,
                                             std::int64_t after_seconds) {
  cctz::civil_second t = cctz::convert(Seconds{cctz::seconds(after_seconds)}, zone) + 1;
  const std::int64_t last_year = schedule.years.empty()
                                     ? t.year() + kSearchYears
                                     : std::min<std::int64_t>(schedule.years.back(), t.year() + kSearchYears);
  for (std::int64_t step = 0; step < kMaxSteps; ++step) {
    if (t.year() > last_year) break;
    if (!schedule.year_matches(t.year())) {
      t = cctz::civil_second(cctz::civil_year(t) + 1);
    } else if (!schedule.months.test(static_cast<std::size_t>(t.month()))) {
      t = cctz::civil_second(cctz::civil_month(t) + 1);
    } else if (!schedule.day_matches(t.day(), weekday_number(cctz::civil_day(t)))) {
      t = cctz::civil_second(cctz::civil_day(t) + 1);
    } else if (!schedule.hours.test(static_cast<std::size_t>(t.hour()))) {
      t = cctz::civil_second(cctz::civil_hour(t) + 1);
    } else if (!schedule.minutes.test(static_cast<std::size_t>(t.minute()))) {
      t = cctz::civil_second(cctz::civil_minute(t) + 1);
    } else if (!schedule.seconds.test(static_cast<std::size_t>(t.second()))) {
      t += 1;
    } else {
      const std::int64_t candidate = resolve_local(zone, t).time_since_epoch().count();
      // In a repeated hour the local times of its second pass resolve to the
      // first pass, already behind us: walk on past them.
      if (candidate > after_seconds) return candidate;
      t += 1;
    }
  }
  return std::nullopt;
}

// The first run after `after` in the second pass of the local times that
// `transition` repeats, when that pass overlaps (after, before).
std::optional<std::int64_t> second_pass_run(const CronSchedule& schedule, const cctz::time_zone& zone,
                                            const cctz::time_zone::civil_transition& transition,
                                            std::int64_t after_seconds, std::optional<std::int64_t> before) {
  if (!(transition.to < transition.from)) return std::nullopt;  // a gap repeats nothing
  const std::int64_t start = zone.lookup(transition.to).trans.time_since_epoch().count();
  const std::int64_t end = start + (transition.from - transition.to);
  if (end <= after_seconds || (before && start >= *before)) return std::nullopt;
  for (cctz::civil_second t = transition.to; t < transition.from; t += 1) {
    if (!matches(schedule, t)) continue;
    const std::int64_t candidate = zone.lookup(t).post.time_since_epoch().count();
    if (candidate > after_seconds) return candidate;
  }
  return std::nullopt;
}

// A schedule that runs every hour follows elapsed time, so the repeated hour
// of a clock change is served twice rather than left a silent hour; one with
// fixed hours fires at the first pass only.
std::optional<std::int64_t> repeated_hour_run(const CronSchedule& schedule, const cctz::time_zone& zone,
                                              std::int64_t after_seconds, std::optional<std::int64_t> before) {
  if (!schedule.hours.all()) return std::nullopt;
  cctz::time_zone::civil_transition transition;
  const Seconds after{cctz::seconds(after_seconds)};
  // The repeat we may be in (the last change at or before `after`), then the
  // next one.
  if (zone.prev_transition(after + cctz::seconds(1), &transition)) {
    if (auto run = second_pass_run(schedule, zone, transition, after_seconds, before)) return run;
  }
  if (zone.next_transition(after, &transition)) return second_pass_run(schedule, zone, transition, after_seconds, before);
  return std::nullopt;
}

Result<std::int64_t> next_in_zone(std::string_view expression, std::int64_t after_ms, const cctz::time_zone& zone) {
  DROVEK_TRY_ASSIGN(const CronSchedule schedule, parse_cron(expression));
  const std::int64_t after_seconds = floor_div(after_ms, 1000);
  std::optional<std::int64_t> next = walk_local_times(schedule, zone, after_seconds);
  if (const auto repeat = repeated_hour_run(schedule, zone, after_seconds, next); repeat && (!next || *repeat < *next))
    next = repeat;
  if (!next || *next > std::numeric_limits<std::int64_t>::max() / 1000) return no_next_run(expression);
  return *next * 1000;
}

}  // namespace

Result<std::int64_t> next_run_after(std::string_view expression, std::int64_t after_ms) {
  return next_in_zone(expression, after_ms, cctz::utc_time_zone());
}

Result<std::int64_t> next_run_after_tz(std::string_view expression, std::int64_t after_ms,
                                       std::string_view timezone) {
  cctz::time_zone zone;
  if (!plausible_zone_name(timezone) || !cctz::load_time_zone(std::string(timezone), &zone))
    return CoreError(ErrorKind::Config, fmt::format("invalid timezone '{}'", timezone));
  return next_in_zone(expression, after_ms, zone);
}

}  // namespace drovek::scheduler
