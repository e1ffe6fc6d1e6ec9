#pragma once
// The values an SQLite store takes (core/storage/value_limits.hpp), from
// the longest string or blob the linked library allows.
#include "core/storage/value_limits.hpp"

namespace drovek {

ValueLimits sqlite_value_limits();

}  // namespace drovek
