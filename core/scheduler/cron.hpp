#pragma once
// When a cron schedule fires next, in UTC or in the wall-clock time of a
// named IANA zone. Every failure is the configuration error: an unknown zone,
// a malformed expression, or a schedule that never fires again.
#include <cstdint>
#include <string_view>

#include "core/result.hpp"

namespace drovek::scheduler {

// The first whole second strictly after `after_ms` that the schedule
// matches, in ms since the epoch.
Result<std::int64_t> next_run_after(std::string_view expression, std::int64_t after_ms);

// The same, with the fields read as local time in `timezone`. A local time
// that a clock change skips fires at the first instant after the gap. A
// local time that a clock change repeats fires once, at its first
// occurrence, unless the schedule runs every hour: such a schedule follows
// elapsed time and fires in both passes.
Result<std::int64_t> next_run_after_tz(std::string_view expression, std::int64_t after_ms,
                                       std::string_view timezone);

}  // namespace drovek::scheduler
