/*
 * Reads the system clocks and does the saturating arithmetic that instants need. Each clock
 * reading passes through the parts converters, which build on the sat_ helpers, so a reading out
 * of range is clamped rather than wrapped.
 */
#include "core/time.hpp"

#include <ctime>
#include <limits>

namespace drovek {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

timespec read_clock(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts;
}

}  // namespace

std::int64_t epoch_ms_from_parts(std::int64_t seconds, std::int64_t nanos) {
  if (seconds < 0 || nanos < 0) return 0;
  // Nanoseconds are cut to whole milliseconds: 2 s and 1,999,999 ns give 2,001. If the product has
  // already saturated, the sum stays at INT64_MAX.
  return sat_add(sat_mul(seconds, 1000), nanos / 1'000'000);
}

std::int64_t epoch_ns_from_parts(std::int64_t seconds, std::int64_t nanos) {
  if (seconds < 0 || nanos < 0) return 0;
  return sat_add(sat_mul(seconds, 1'000'000'000), nanos);
}

std::int64_t now_ms() {
  const timespec ts = read_clock(CLOCK_REALTIME);
  return epoch_ms_from_parts(ts.tv_sec, ts.tv_nsec);
}

std::int64_t now_ns() {
  const timespec ts = read_clock(CLOCK_REALTIME);
  return epoch_ns_from_parts(ts.tv_sec, ts.tv_nsec);
}

std::int64_t monotonic_ns() {
  const timespec ts = read_clock(CLOCK_MONOTONIC);
  return epoch_ns_from_parts(ts.tv_sec, ts.tv_nsec);
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  // A sum overflows only when both operands have the same sign, so the sign of b alone picks the
  // limit.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMax : kMin;
  return out;
}

std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  // Subtracting a negative b can only overflow upwards, a positive one only downwards.
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kMax : kMin;
  return out;
}

std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  // Neither factor is zero once the product overflows, so equal signs mean it was too large.
  if (__builtin_mul_overflow(a, b, &out)) return ((a < 0) == (b < 0)) ? kMax : kMin;
  return out;
}

}  // namespace drovek
