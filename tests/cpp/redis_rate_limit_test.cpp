// Token buckets on Redis, against the real server: what a call leaves in
// the bucket's JSON, and buckets that are not. The refill rules and racing
// takers are held to the conformance suite.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/storage/redis/rate_limit.hpp"
#include "core/time.hpp"
#include "support/redis_backend.hpp"

namespace drovek {
namespace {

using testing::redis_raw;

// Parsing throws on text that is not JSON, so this only suits buckets known to be well formed; the
// garbled one is compared as raw text.
nlohmann::json bucket(const RedisBackend& backend, const std::string& key) {
  return nlohmann::json::parse(redis_raw(backend, {"GET", redis_rate_limit_key(backend, key)}).text);
}

void put_bucket(const RedisBackend& backend, const std::string& key, double tokens, std::int64_t last_refill) {
  const nlohmann::json stored = {
      {"key", key}, {"tokens", tokens}, {"max_tokens", 1}, {"refill_rate", 1}, {"last_refill", last_refill}};
  redis_raw(backend, {"SET", redis_rate_limit_key(backend, key), stored.dump()});
}

// An error is recorded as a test failure before false is returned, so a test that expects a
// refusal cannot pass on a call that failed.
bool take(const RedisBackend& backend, const std::string& key, double capacity, double rate) {
  auto taken = redis_try_acquire_rate_limit(backend, key, capacity, rate);
  EXPECT_TRUE(taken.ok()) << taken.error().to_string();
  return taken.ok() && *taken;
}

TEST(RedisRateLimit, ANewBucketStartsFullAndKeepsItsKeyAsGiven) {
  DROVEK_OPEN_REDIS(backend);
  // Read before the call so that, with a second reading after it, the stored refill time is
  // bounded on both sides.
  const std::int64_t before = now_ms();
  EXPECT_TRUE(take(backend, "queue:emails", 5, 1));
  const auto stored = bucket(backend, "queue:emails");
  EXPECT_EQ(stored["key"], "queue:emails");
  // Five tokens in a full bucket, less the one this call took.
  EXPECT_EQ(stored["tokens"], 4);
  EXPECT_EQ(stored["max_tokens"], 5);
  EXPECT_EQ(stored["refill_rate"], 1);
  EXPECT_GE(stored["last_refill"].get<std::int64_t>(), before);
  EXPECT_LE(stored["last_refill"].get<std::int64_t>(), now_ms());
}

TEST(RedisRateLimit, RefillIsCreditedEvenWhenRefused) {
  DROVEK_OPEN_REDIS(backend);
  // At one token per second, 300 ms earn 0.3 of a token from an empty bucket: too little for a
  // take, yet enough to see in the stored count.
  const std::int64_t last = now_ms() - 300;
  put_bucket(backend, "slow", 0, last);
  EXPECT_FALSE(take(backend, "slow", 5, 1));
  const auto stored = bucket(backend, "slow");
  EXPECT_GE(stored["tokens"].get<double>(), 0.3);
  EXPECT_LT(stored["tokens"].get<double>(), 1.0);
  // The time has to move along with the tokens: were it left at the old value, the next call would
  // credit the same 300 ms again.
  EXPECT_GT(stored["last_refill"].get<std::int64_t>(), last);
}

TEST(RedisRateLimit, ABucketThatIsNotJsonFailsAndStaysAsItWas) {
  DROVEK_OPEN_REDIS(backend);
  const std::string key = redis_rate_limit_key(backend, "garbled");
  redis_raw(backend, {"SET", key, "{garbled"});
  auto taken = redis_try_acquire_rate_limit(backend, "garbled", 5, 1);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().kind(), ErrorKind::Redis);
  EXPECT_EQ(redis_raw(backend, {"GET", key}).text, "{garbled");
}

}  // namespace
}  // namespace drovek
