#include "python/py_queue/durations.hpp"

#include <cmath>
#include <limits>

namespace drovek::python {

std::optional<std::int64_t> checked_seconds_to_ms(std::int64_t seconds) {
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &ms)) return std::nullopt;
  return ms;
}

std::int64_t saturating_float_seconds_to_ms(double seconds) {
  double ms = std::trunc(seconds * 1000.0);
  if (std::isnan(ms)) return 0;
  // Converting a double outside the range is undefined, so clamp first; 2^63
  // is the first double above INT64_MAX.
  if (ms >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  if (ms < -0x1p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

}  // namespace drovek::python
