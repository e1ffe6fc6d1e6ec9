/*
 * Tests the SQLite token-bucket limiter through a single acquire call, with the results read back
 * from the rate_limits table by plain SQL. The fixture's take() spends a token, and real() and
 * tokens() look at the row it left. One test drives a bucket from creation to empty; the other
 * plants rows with chosen balances and refill times and checks what one take makes of them.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/storage/sqlite/rate_limits.hpp"
#include "support/sqlite_backend.hpp"

namespace drovek {
namespace {

using testing::SqliteBackendTest;

class SqliteRateLimitTest : public SqliteBackendTest {
 protected:
  // A storage error fails the test and also reads as a refusal, so false alone does not prove that
  // the bucket was empty.
  bool take(const std::string& key, double capacity, double rate) {
    auto taken = sqlite_try_acquire_rate_limit(backend_, key, capacity, rate);
    EXPECT_TRUE(taken.ok()) << taken.error().to_string();
    return taken.ok() && *taken;
  }
  double real(const std::string& sql) {
    auto connection = backend_.pool->checkout();
    EXPECT_TRUE(connection.ok());
    auto value = (*connection)->query_one<double>(SqlStatement{sql, {}},
                                                  [](const sqlite::Row& row) { return row.real(0); });
    EXPECT_TRUE(value.ok() && value->has_value());
    return value.ok() && value->has_value() ? **value : -1;
  }
  double tokens(const std::string& key) { return real("SELECT tokens FROM rate_limits WHERE key = '" + key + "'"); }
};

TEST_F(SqliteRateLimitTest, ANewBucketStartsFullAndEmptiesOneTokenPerTake) {
  // A refill rate of 0 keeps the test independent of the clock.
  EXPECT_TRUE(take("k", 5, 0));
  EXPECT_DOUBLE_EQ(tokens("k"), 4.0);
  EXPECT_DOUBLE_EQ(real("SELECT max_tokens FROM rate_limits"), 5.0);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(take("k", 5, 0)) << i;
  EXPECT_FALSE(take("k", 5, 0));
  EXPECT_DOUBLE_EQ(tokens("k"), 0.0);
  EXPECT_TRUE(take("other", 1, 0));  // buckets are per key

  // Half a token is less than one take costs: the call is refused and the 0.5 stays in the row.
  EXPECT_FALSE(take("half", 0.5, 0));
  EXPECT_DOUBLE_EQ(tokens("half"), 0.5);
  EXPECT_FALSE(take("zero", 0, 100));
}

TEST_F(SqliteRateLimitTest, RefillIsCreditedByElapsedTimeAndCappedByTheCallersCapacity) {
  const std::int64_t now = now_ms();
  struct Case {
    double stored_tokens;
    std::int64_t last_refill;
    double capacity;
    double rate;
    bool allowed;
    double left;
  };
  // The cap applies before the take: 20 earned become 3 and leave 2, and 10 stored become 2 and
  // leave 1.
  const std::vector<Case> cases{
      {0.0, now - 10'000, 3, 2.0, true, 2.0},          // 20 tokens earned, capped at 3
      {0.0, now + 3'600'000, 5, 1000.0, false, 0.0},   // clock went back: no refill
      {10.0, 0, 2, 0.0, true, 1.0},                    // a smaller capacity caps at once
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string key = "k" + std::to_string(i);
    // The stored 10 and 7 differ from the capacity and rate of all three cases, so the checks
    // below would notice a take that overwrote them.
    exec("INSERT INTO rate_limits (key, tokens, max_tokens, refill_rate, last_refill) VALUES ('" + key + "', " +
         std::to_string(c.stored_tokens) + ", 10, 7, " + std::to_string(c.last_refill) + ")");
    EXPECT_EQ(take(key, c.capacity, c.rate), c.allowed) << i;
    EXPECT_DOUBLE_EQ(tokens(key), c.left) << i;
    // The stored capacity and rate stay those of the creating call; the
    // refill instant moves to now either way.
    EXPECT_DOUBLE_EQ(real("SELECT max_tokens FROM rate_limits WHERE key = '" + key + "'"), 10.0) << i;
    EXPECT_DOUBLE_EQ(real("SELECT refill_rate FROM rate_limits WHERE key = '" + key + "'"), 7.0) << i;
    EXPECT_LE(scalar("SELECT last_refill FROM rate_limits WHERE key = '" + key + "'"), now_ms()) << i;
    EXPECT_GE(scalar("SELECT last_refill FROM rate_limits WHERE key = '" + key + "'"), now) << i;
  }
}

}  // namespace
}  // namespace drovek
