#include <gtest/gtest.h>

#include <string>

#include "core/storage/dispatch/coordination.hpp"
#include "support/backends.hpp"

namespace drovek {
namespace {

using testing::BucketRow;

class StorageRateLimit : public testing::StorageTest {
 protected:
  bool take(const std::string& key, double capacity, double rate) {
    auto taken = storage_try_acquire_rate_limit(backend(), key, capacity, rate);
    EXPECT_TRUE(taken.ok()) << taken.error().to_string();
    return taken.ok() && *taken;
  }
  BucketRow bucket(const std::string& key) {
    auto found = probe().bucket(key);
    EXPECT_TRUE(found.has_value()) << key;
    return found.value_or(BucketRow{});
  }
  double tokens(const std::string& key) { return bucket(key).tokens; }
};

TEST_P(StorageRateLimit, ANewBucketStartsFullAndEmptiesOneTokenPerTake) {
  // A refill rate of 0 keeps the test independent of the clock.
  EXPECT_TRUE(take("k", 5, 0));
  EXPECT_DOUBLE_EQ(tokens("k"), 4.0);
  EXPECT_DOUBLE_EQ(bucket("k").max_tokens, 5.0);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(take("k", 5, 0)) << i;
  EXPECT_FALSE(take("k", 5, 0));
  EXPECT_DOUBLE_EQ(tokens("k"), 0.0);
  EXPECT_TRUE(take("other", 1, 0));  // buckets are per key

  EXPECT_FALSE(take("half", 0.5, 0));
  EXPECT_DOUBLE_EQ(tokens("half"), 0.5);
  EXPECT_FALSE(take("zero", 0, 100));
}

TEST_P(StorageRateLimit, RefillIsCreditedByElapsedTimeAndCappedByTheCallersCapacity) {
  const std::int64_t now = now_ms();
  struct Case {
    double stored_tokens;
    std::int64_t last_refill;
    double capacity;
    double rate;
    bool allowed;
    double left;
  };
  const std::vector<Case> cases{
      {0.0, now - 10'000, 3, 2.0, true, 2.0},          // 20 tokens earned, capped at 3
      {0.0, now + 3'600'000, 5, 1000.0, false, 0.0},   // clock went back: no refill
      {10.0, 0, 2, 0.0, true, 1.0},                    // a smaller capacity caps at once
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string key = "k" + std::to_string(i);
    probe().put_bucket(BucketRow{key, c.stored_tokens, 10, 7, c.last_refill});
    EXPECT_EQ(take(key, c.capacity, c.rate), c.allowed) << i;
    EXPECT_DOUBLE_EQ(tokens(key), c.left) << i;
    // The stored capacity and rate stay those of the creating call; the
    // refill instant moves to now either way.
    EXPECT_DOUBLE_EQ(bucket(key).max_tokens, 10.0) << i;
    EXPECT_DOUBLE_EQ(bucket(key).refill_rate, 7.0) << i;
    EXPECT_LE(bucket(key).last_refill, now_ms()) << i;
    EXPECT_GE(bucket(key).last_refill, now) << i;
  }
}

DROVEK_STORAGE_SUITE(StorageRateLimit);

}  // namespace
}  // namespace drovek
