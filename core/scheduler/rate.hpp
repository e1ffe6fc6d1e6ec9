#pragma once
// Rate texts such as "100/m": a count per second, minute or hour.
#include <optional>
#include <string_view>

#include "core/scheduler/config.hpp"

namespace drovek::scheduler {

// The count becomes the bucket's capacity and, divided by the unit's
// seconds, its refill rate. None for anything else, including counts that
// are not finite or are negative: a bucket cannot be built from them.
std::optional<RateSpec> parse_rate(std::string_view text);

}  // namespace drovek::scheduler
