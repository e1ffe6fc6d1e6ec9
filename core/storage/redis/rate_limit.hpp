#pragma once
// Token buckets on Redis, under rate_limit:{key}: a JSON object with the
// bucket's key, tokens, max_tokens, refill_rate and last_refill (ms).
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek {

// The bucket's key. The callers compose bucket keys of their own
// ("queue:{queue}", a task's name, "retry::{namespace}::{task}"), and the
// bucket is the only record of its family, so the key stands unescaped:
// its colons add levels, as they always have.
std::string redis_rate_limit_key(const RedisBackend& backend, std::string_view key);

// Takes one token from the bucket under `key`, refilled at `refill_per_sec`
// up to `capacity` since its last use; a new key starts full. True when a
// token was taken. The refill is credited either way, and the bucket's
// refill instant never moves back: a taker whose clock lags another's would
// otherwise be credited the same interval again. The read, the refill and
// the write are one script, so no token is handed out twice.
Result<bool> redis_try_acquire_rate_limit(const RedisBackend& backend, const std::string& key, double capacity,
                                          double refill_per_sec);

}  // namespace drovek
