// Token buckets on Redis, against the real server: what a call leaves in
// the bucket, a clock that lags the bucket's, and takers racing for the
// last tokens.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/storage/redis/rate_limit.hpp"
#include "core/time.hpp"
#include "support/redis_backend.hpp"

namespace drovek {
namespace {

using testing::redis_raw;

nlohmann::json bucket(const RedisBackend& backend, const std::string& key) {
  return nlohmann::json::parse(redis_raw(backend, {"GET", redis_key(backend, {"rate_limit", key})}).text);
}

void put_bucket(const RedisBackend& backend, const std::string& key, double tokens, std::int64_t last_refill) {
  const nlohmann::json stored = {
      {"key", key}, {"tokens", tokens}, {"max_tokens", 1}, {"refill_rate", 1}, {"last_refill", last_refill}};
  redis_raw(backend, {"SET", redis_key(backend, {"rate_limit", key}), stored.dump()});
}

bool take(const RedisBackend& backend, const std::string& key, double capacity, double rate) {
  auto taken = redis_try_acquire_rate_limit(backend, key, capacity, rate);
  EXPECT_TRUE(taken.ok()) << taken.error().to_string();
  return taken.ok() && *taken;
}

TEST(RedisRateLimit, ANewBucketStartsFullAndKeepsItsKeyAsGiven) {
  DROVEK_OPEN_REDIS(backend);
  const std::int64_t before = now_ms();
  EXPECT_TRUE(take(backend, "queue:emails", 5, 1));
  const auto stored = bucket(backend, "queue:emails");
  EXPECT_EQ(stored["key"], "queue:emails");
  EXPECT_EQ(stored["tokens"], 4);
  EXPECT_EQ(stored["max_tokens"], 5);
  EXPECT_EQ(stored["refill_rate"], 1);
  EXPECT_GE(stored["last_refill"].get<std::int64_t>(), before);
  EXPECT_LE(stored["last_refill"].get<std::int64_t>(), now_ms());
}

TEST(RedisRateLimit, ABucketSmallerThanOneTokenNeverGivesOne) {
  DROVEK_OPEN_REDIS(backend);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(take(backend, "tiny", 0.5, 1));
  EXPECT_EQ(bucket(backend, "tiny")["tokens"], 0.5);
}

TEST(RedisRateLimit, RefillIsCreditedEvenWhenRefused) {
  DROVEK_OPEN_REDIS(backend);
  const std::int64_t last = now_ms() - 300;
  put_bucket(backend, "slow", 0, last);
  EXPECT_FALSE(take(backend, "slow", 5, 1));
  const auto stored = bucket(backend, "slow");
  EXPECT_GE(stored["tokens"].get<double>(), 0.3);
  EXPECT_LT(stored["tokens"].get<double>(), 1.0);
  EXPECT_GT(stored["last_refill"].get<std::int64_t>(), last);

  // A larger capacity lets the bucket fill up to it; the stored one stays.
  put_bucket(backend, "grown", 0, now_ms() - 60'000);
  EXPECT_TRUE(take(backend, "grown", 10, 1));
  EXPECT_EQ(bucket(backend, "grown")["tokens"], 9);
  EXPECT_EQ(bucket(backend, "grown")["max_tokens"], 1);
}

TEST(RedisRateLimit, AClockBehindTheBucketRefillsNothingAndMovesNothingBack) {
  DROVEK_OPEN_REDIS(backend);
  const std::int64_t ahead = now_ms() + 60'000;
  put_bucket(backend, "ahead", 0.5, ahead);
  EXPECT_FALSE(take(backend, "ahead", 5, 1000));
  const auto stored = bucket(backend, "ahead");
  EXPECT_EQ(stored["tokens"], 0.5);
  EXPECT_EQ(stored["last_refill"], ahead);
}

TEST(RedisRateLimit, RacingTakersGetExactlyTheTokensThereAre) {
  DROVEK_OPEN_REDIS(backend);
  std::atomic<int> granted{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < 8; ++t) {
    takers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (take(backend, "contended", 20, 0)) ++granted;
      }
    });
  }
  for (auto& taker : takers) taker.join();
  EXPECT_EQ(granted.load(), 20);
}

TEST(RedisRateLimit, ABucketThatIsNotJsonFailsAndStaysAsItWas) {
  DROVEK_OPEN_REDIS(backend);
  const std::string key = redis_key(backend, {"rate_limit", "garbled"});
  redis_raw(backend, {"SET", key, "{garbled"});
  auto taken = redis_try_acquire_rate_limit(backend, "garbled", 5, 1);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().kind(), ErrorKind::Redis);
  EXPECT_EQ(redis_raw(backend, {"GET", key}).text, "{garbled");
}

}  // namespace
}  // namespace drovek
