#include "core/storage/redis/rate_limit.hpp"

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/script.hpp"
#include "core/time.hpp"

namespace drovek {

namespace {

// KEYS[1] the bucket; ARGV: now (ms), capacity, refill per second, the key
// as the caller gave it. A count that is not a number loses to the other
// operand of a minimum, so a capacity or rate that is not a number cannot
// poison the bucket. JSON has no infinity: an infinite count is stored as
// null, which reads back as the capacity (an infinite bucket stays full).
// Each call refills by its own capacity and rate and stores them, so the
// bucket shows the limits of its latest taker.
const redis::Script kTakeTokenScript(R"lua(
local function fmin(a, b)
  if a ~= a then return b end
  if b ~= b then return a end
  if a < b then return a end
  return b
end
local function storable(x)
  if x ~= x or x == math.huge or x == -math.huge then return cjson.null end
  return x
end
local now = tonumber(ARGV[1])
local capacity = tonumber(ARGV[2])
local rate = tonumber(ARGV[3])
local tokens, last = capacity, now
local stored = redis.call('GET', KEYS[1])
if stored then
  local bucket = cjson.decode(stored)
  last = tonumber(bucket.last_refill)
  if last == nil then return redis.error_reply('rate limit bucket ' .. ARGV[4] .. ' has no last_refill') end
  tokens = tonumber(bucket.tokens)
  if tokens == nil then tokens = capacity end
end
local elapsed = now - last
if elapsed < 0 then elapsed = 0 end
tokens = fmin(tokens + elapsed / 1000.0 * rate, capacity)
if now > last then last = now end
local taken = 0
if tokens >= 1.0 then
  tokens = tokens - 1.0
  taken = 1
end
redis.call('SET', KEYS[1], cjson.encode({key = ARGV[4], tokens = storable(tokens), max_tokens = storable(capacity),
  refill_rate = storable(rate), last_refill = last}))
return taken
)lua");

}  // namespace

std::string redis_rate_limit_key(const RedisBackend& backend, std::string_view key) {
  return redis_key(backend, {"rate_limit"}) + ":" + std::string(key);
}

Result<bool> redis_try_acquire_rate_limit(const RedisBackend& backend, const std::string& key, double capacity,
                                          double refill_per_sec) {
  const std::int64_t now = now_ms();
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  return redis::run_script_flag(*connection, kTakeTokenScript, {redis_rate_limit_key(backend, key)},
                                {std::to_string(now), redis::script_number(capacity),
                                 redis::script_number(refill_per_sec), key});
}

}  // namespace drovek
