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

std::int64_t sat_add(std::int64_t a, std::int64_t b);
std::int64_t sat_sub(std::int64_t a, std::int64_t b);
std::int64_t sat_mul(std::int64_t a, std::int64_t b);

}  // namespace drovek
