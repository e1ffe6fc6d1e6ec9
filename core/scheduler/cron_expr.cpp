/*
 * Turns a cron expression, seconds first, or an @ shorthand into the sets of values that a
 * CronSchedule tests times against. parse_cron splits the text at whitespace and pairs each field
 * with its FieldSpec; parse_field splits the field at commas, and parse_element expands each
 * element into numbers. parse_bits folds the numbers into a bitset, while years stay a sorted
 * list. The first failure ends the parse with a Config error that quotes the expression as the
 * caller gave it.
 */
#include "core/scheduler/cron_expr.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <span>

namespace drovek::scheduler {

namespace {

// The inclusive range, names and error label of one field, so that the same parsing functions
// serve all of them.
struct FieldSpec {
  std::string_view label;
  int min;
  int max;
  // Names for the values min, min + 1, ...; empty when the field has none.
  std::span<const std::string_view> names;
  bool allows_question_mark;
};

constexpr std::array<std::string_view, 12> kMonthNames{"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 7> kWeekdayNames{"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// Day of week takes 0-7: both 0 and 7 are Sunday.
constexpr FieldSpec kSeconds{"seconds", 0, 59, {}, false};
constexpr FieldSpec kMinutes{"minutes", 0, 59, {}, false};
constexpr FieldSpec kHours{"hours", 0, 23, {}, false};
constexpr FieldSpec kDaysOfMonth{"day of month", 1, 31, {}, true};
constexpr FieldSpec kMonths{"month", 1, 12, kMonthNames, false};
constexpr FieldSpec kDaysOfWeek{"day of week", 0, 7, kWeekdayNames, true};
constexpr FieldSpec kYears{"year", kCronMinYear, kCronMaxYear, {}, false};

struct Shorthand {
  std::string_view name;
  std::string_view expansion;
};

// Each expansion has six fields and is parsed like a written expression: "@weekly" becomes second,
// minute and hour 0 on weekday 0, which is Sunday.
constexpr std::array<Shorthand, 5> kShorthands{{{"@yearly", "0 0 0 1 1 *"},
                                                {"@monthly", "0 0 0 1 * *"},
                                                {"@weekly", "0 0 0 * * 0"},
                                                {"@daily", "0 0 0 * * *"},
                                                {"@hourly", "0 0 * * * *"}}};

CoreError invalid(std::string_view expression, const std::string& reason) {
  return CoreError(ErrorKind::Config, fmt::format("invalid cron expression '{}': {}", expression, reason));
}

// Empty parts are kept: "1,,2" gives "1", "" and "2", and an empty text gives one empty part.
// parse_field relies on this to refuse stray commas.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::toupper is undefined for a negative char, which a non-ASCII
           // byte can be.
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// A number or, where the field has them, a name; nullopt when it is
// neither. Long digit strings are refused before they can overflow.
std::optional<int> parse_value(std::string_view text, const FieldSpec& spec) {
  if (text.empty()) return std::nullopt;
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Leading zeros count too, so "000005" is refused. The field's range is not checked here;
    // parse_element does that.
    if (text.size() > 5) return std::nullopt;
    int value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return value;
  }
  for (std::size_t i = 0; i < spec.names.size(); ++i) {
    // The position gives the value: "MAR" is at index 2 in a field that starts at 1, so it is 3.
    if (iequals(text, spec.names[i])) return spec.min + static_cast<int>(i);
  }
  return std::nullopt;
}

// One list element: "*", "?", "v", "a-b", each optionally followed by "/step".
Result<std::vector<int>> parse_element(std::string_view element, const FieldSpec& spec, std::string_view expression) {
  std::string_view base = element;
  std::optional<int> step;
  if (const std::size_t slash = element.find('/'); slash != std::string_view::npos) {
    base = element.substr(0, slash);
    const std::string_view step_text = element.substr(slash + 1);
    step = parse_value(step_text, FieldSpec{spec.label, 0, 0, {}, false});
    if (!step || *step == 0) return invalid(expression, fmt::format("invalid step '{}' in {} field", step_text, spec.label));
    if (*step > spec.max - spec.min + 1)
      return invalid(expression, fmt::format("step {} is larger than the {} field's range", *step, spec.label));
  }
  int low = spec.min;
  int high = spec.max;
  if (base == "*" || (base == "?" && spec.allows_question_mark)) {
    // whole range
  } else if (const std::size_t dash = base.find('-'); dash != std::string_view::npos) {
    const auto from = parse_value(base.substr(0, dash), spec);
    const auto to = parse_value(base.substr(dash + 1), spec);
    if (!from || !to) return invalid(expression, fmt::format("invalid range '{}' in {} field", base, spec.label));
    low = *from;
    high = *to;
    // Ranges do not wrap around: "SAT-SUN" reads as 6-0 and is refused, while "6-7" covers the
    // same two days.
    if (low > high) return invalid(expression, fmt::format("range '{}' in {} field runs backwards", base, spec.label));
  } else {
    const auto value = parse_value(base, spec);
    if (!value) return invalid(expression, fmt::format("invalid value '{}' in {} field", base, spec.label));
    low = *value;
    // "v/step" runs from v to the end of the range.
    high = step ? spec.max : *value;
  }
  // Must come before the values become bit positions: day 45 would otherwise wrap to 45 % 32 = 13
  // in parse_bits and pass for the 13th.
  if (low < spec.min || high > spec.max)
    return invalid(expression,
                   fmt::format("'{}' is out of range for the {} field ({}-{})", base, spec.label, spec.min, spec.max));
  std::vector<int> values;
  // "10-30/15" gives 10 and 25. A zero step was refused above, so the loop always advances.
  for (int v = low; v <= high; v += step.value_or(1)) values.push_back(v);
  return values;
}

Result<std::vector<int>> parse_field(std::string_view field, const FieldSpec& spec, std::string_view expression) {
  std::vector<int> values;
  for (std::string_view element : split(field, ',')) {
    if (element.empty()) return invalid(expression, fmt::format("empty list element in {} field", spec.label));
    DROVEK_TRY_ASSIGN(auto part, parse_element(element, spec, expression));
    // Overlapping elements leave duplicates: "1,1-3" gives 1, 1, 2, 3. A bitset absorbs them, and
    // parse_cron removes them from the years.
    values.insert(values.end(), part.begin(), part.end());
  }
  return values;
}

// N is one more than the largest value for fields that start at 1 (32 for days, 13 for months), so
// a value is its own bit position and bit 0 stays clear.
template <std::size_t N>
Result<std::bitset<N>> parse_bits(std::string_view field, const FieldSpec& spec, std::string_view expression) {
  DROVEK_TRY_ASSIGN(const auto values, parse_field(field, spec, expression));
  std::bitset<N> bits;
  for (int v : values) bits.set(static_cast<std::size_t>(v) % N);  // only day of week wraps: 7 is Sunday
  return bits;
}

// Judges the text, not the values it covers: "1-31" allows every day of the month and still counts
// as restricted.
bool unrestricted(std::string_view field) { return field == "*" || field == "?"; }

}  // namespace

// With "13" and "FRI" in the day fields, every 13th and every Friday match; with "13" and "*",
// only the 13th does. The weekday must be 0-6 with Sunday as 0, since 7 has no bit of its own.
bool CronSchedule::day_matches(int day_of_month, int day_of_week) const {
  const bool dom = days_of_month.test(static_cast<std::size_t>(day_of_month));
  const bool dow = days_of_week.test(static_cast<std::size_t>(day_of_week));
  return day_fields_either ? (dom || dow) : (dom && dow);
}

// An empty list stands for every year. The binary search needs the ascending order that parse_cron
// sets up.
bool CronSchedule::year_matches(std::int64_t year) const {
  return years.empty() || std::binary_search(years.begin(), years.end(), year);
}

Result<CronSchedule> parse_cron(std::string_view expression) {
  std::string_view text = expression;
  for (const Shorthand& shorthand : kShorthands) {
    if (text == shorthand.name) text = shorthand.expansion;
  }
  // The text still equals the expression only if no shorthand replaced it. Names are compared
  // exactly, so "@Daily" ends here as unknown.
  if (!text.empty() && text.front() == '@' && text == expression)
    return invalid(expression, fmt::format("unknown shorthand '{}'", text));
  const auto fields = split_whitespace(text);
  if (fields.size() != 6 && fields.size() != 7)
    return invalid(expression, fmt::format("expected 6 or 7 fields (seconds first), found {}", fields.size()));

  CronSchedule schedule;
  DROVEK_TRY_ASSIGN(schedule.seconds, parse_bits<60>(fields[0], kSeconds, expression));
  DROVEK_TRY_ASSIGN(schedule.minutes, parse_bits<60>(fields[1], kMinutes, expression));
  DROVEK_TRY_ASSIGN(schedule.hours, parse_bits<24>(fields[2], kHours, expression));
  DROVEK_TRY_ASSIGN(schedule.days_of_month, parse_bits<32>(fields[3], kDaysOfMonth, expression));
  DROVEK_TRY_ASSIGN(schedule.months, parse_bits<13>(fields[4], kMonths, expression));
  DROVEK_TRY_ASSIGN(schedule.days_of_week, parse_bits<7>(fields[5], kDaysOfWeek, expression));
  // A "*" or "?" sets every bit of its field, so accepting either field would then match every
  // day; in that case both must match, and the other field decides.
  schedule.day_fields_either = !unrestricted(fields[3]) && !unrestricted(fields[5]);
  if (fields.size() == 7 && !unrestricted(fields[6])) {
    DROVEK_TRY_ASSIGN(schedule.years, parse_field(fields[6], kYears, expression));
    // Elements may come in any order and overlap. Sorting puts equal years side by side, which
    // std::unique needs, and makes back() the last year, where walk_local_times ends its search.
    std::sort(schedule.years.begin(), schedule.years.end());
    schedule.years.erase(std::unique(schedule.years.begin(), schedule.years.end()), schedule.years.end());
  }
  return schedule;
}

}  // namespace drovek::scheduler
