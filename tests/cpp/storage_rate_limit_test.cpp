#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/storage/dispatch/coordination.hpp"
#include "support/backends.hpp"
#include "support/processes.hpp"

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
  const std::int64_t ahead = now + 3'600'000;
  struct Case {
    const char* what;
    double stored_tokens;
    std::int64_t last_refill;
    double capacity;
    double rate;
    bool allowed;
    double left;
  };
  const std::vector<Case> cases{
      {"20 tokens earned, capped at 3", 0.0, now - 10'000, 3, 2.0, true, 2.0},
      {"a larger capacity than stored fills to it", 10.0, now - 10'000, 20, 2.0, true, 19.0},
      {"a smaller capacity caps at once", 10.0, 0, 2, 0.0, true, 1.0},
      {"another taker's clock runs ahead: no refill", 0.0, ahead, 5, 1000.0, false, 0.0},
      {"and none for the tokens left either", 2.0, ahead, 5, 1000.0, true, 1.0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string key = "k" + std::to_string(i);
    probe().put_bucket(BucketRow{key, c.stored_tokens, 10, 7, c.last_refill});
    EXPECT_EQ(take(key, c.capacity, c.rate), c.allowed);
    EXPECT_DOUBLE_EQ(tokens(key), c.left);
    // A SQL bucket keeps the capacity and rate of the call that made it;
    // a Redis bucket stores those of every call.
    EXPECT_DOUBLE_EQ(bucket(key).max_tokens, on_redis() ? c.capacity : 10.0);
    EXPECT_DOUBLE_EQ(bucket(key).refill_rate, on_redis() ? c.rate : 7.0);
    // The refill instant moves up to now, never back: a stored instant
    // ahead of this taker's clock stays, or the next taker whose clock
    // agrees with it would be credited the same interval again.
    if (c.last_refill > now) {
      EXPECT_EQ(bucket(key).last_refill, c.last_refill);
    } else {
      EXPECT_GE(bucket(key).last_refill, now);
      EXPECT_LE(bucket(key).last_refill, now_ms());
    }
  }
}

// Processes taking from one bucket, new at the start, at no refill: the
// store hands out exactly its capacity, never a token twice, however the
// takers interleave on the row.
TEST_P(StorageRateLimit, ProcessesRacingForTokensTakeExactlyTheCapacity) {
  constexpr int kProcesses = 4;
  constexpr int kTakesEach = 15;
  constexpr double kCapacity = 25;
  testing::TempDir dir;
  for (const char* key : {"new", "used"}) {
    SCOPED_TRACE(key);
    if (std::string(key) == "used") probe().put_bucket(BucketRow{key, kCapacity, kCapacity, 0, now_ms()});
    auto lines = testing::race_in_processes(dir, kProcesses, [&](int, std::ofstream& out) {
      auto backend = test_store().connect_again(1);
      if (!backend.ok()) return false;
      for (int i = 0; i < kTakesEach; ++i) {
        auto taken = storage_try_acquire_rate_limit(*backend, key, kCapacity, 0);
        if (!taken.ok()) return false;
        if (*taken) out << "taken\n";
      }
      return true;
    });
    std::size_t taken = 0;
    for (const auto& process : lines) taken += process.size();
    EXPECT_EQ(taken, static_cast<std::size_t>(kCapacity));
    EXPECT_DOUBLE_EQ(tokens(key), 0.0);
  }
}

DROVEK_STORAGE_SUITE(StorageRateLimit);

}  // namespace
}  // namespace drovek
