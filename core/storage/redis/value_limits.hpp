#pragma once
// The values a Redis store takes (core/storage/value_limits.hpp), from the
// server's proto-max-bulk-len, asked once per backend at the first value
// that needs it. A server that refuses CONFIG (a managed service, a
// restricted user) is taken to keep the default.
#include "core/result.hpp"
#include "core/storage/redis/backend.hpp"
#include "core/storage/value_limits.hpp"

namespace drovek {

Result<ValueLimits> redis_value_limits(const RedisBackend& backend);

}  // namespace drovek
