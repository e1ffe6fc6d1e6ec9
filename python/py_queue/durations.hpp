#pragma once
// Seconds from Python into the core's milliseconds.
#include <cstdint>
#include <optional>

namespace drovek::python {

// seconds × 1000, or nullopt when the product leaves the signed 64-bit range.
std::optional<std::int64_t> checked_seconds_to_ms(std::int64_t seconds);

// Float seconds × 1000 truncated toward zero, saturating at the signed 64-bit
// limits (NaN reads as 0; callers reject it first where it matters).
std::int64_t saturating_float_seconds_to_ms(double seconds);

}  // namespace drovek::python
