#pragma once
// Instants are signed 64-bit milliseconds since the Unix epoch; durations are
// milliseconds. Every combination of an instant with a duration saturates at
// the signed 64-bit limits: use these helpers, never raw + - * on instants.
#include <cstdint>

namespace drovek {

// Wall clock in whole milliseconds; a clock before the epoch reads 0, one past
// the signed 64-bit range reads INT64_MAX.
std::int64_t now_ms();
// Wall clock in nanoseconds, same rules.
std::int64_t now_ns();
// Monotonic clock in nanoseconds, for measuring elapsed time.
std::int64_t monotonic_ns();

// The clock rules above applied to a (seconds, nanoseconds) reading: before
// the epoch gives 0, past the range gives INT64_MAX.
std::int64_t epoch_ms_from_parts(std::int64_t seconds, std::int64_t nanos);
std::int64_t epoch_ns_from_parts(std::int64_t seconds, std::int64_t nanos);

std::int64_t sat_add(std::int64_t a, std::int64_t b);
std::int64_t sat_sub(std::int64_t a, std::int64_t b);
std::int64_t sat_mul(std::int64_t a, std::int64_t b);

}  // namespace drovek
