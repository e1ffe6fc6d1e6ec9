// Execution claims on Redis, against the real server: claiming, the batch,
// taking over a dead owner's claim, releasing and purging, each with its
// index entry; a running job's claim has no lifetime and keeps none.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/storage/redis/execution_claims.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/time.hpp"
#include "support/claims.hpp"
#include "support/redis_backend.hpp"

namespace drovek {
namespace {

using testing::redis_raw;

std::optional<std::string> claim(const RedisBackend& backend, const std::string& job_id) {
  auto reply = redis_raw(backend, {"GET", redis_key(backend, {"exec_claim", job_id})});
  if (reply.is_nil()) return std::nullopt;
  return reply.text;
}

// The owner part of a claim's text.
std::optional<std::string> owner(const RedisBackend& backend, const std::string& job_id) {
  auto text = claim(backend, job_id);
  if (!text) return std::nullopt;
  return text->substr(0, text->rfind(':'));
}

std::vector<std::string> indexed(const RedisBackend& backend) {
  auto ids = redis::texts(redis_raw(backend, {"ZRANGE", redis_key(backend, {"exec_claims", "by_time"}), "0", "-1"}));
  EXPECT_TRUE(ids.ok());
  std::vector<std::string> sorted = ids.ok() ? *ids : std::vector<std::string>{};
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

TEST(RedisExecutionClaims, AJobIsClaimedOnce) {
  DROVEK_OPEN_REDIS(backend);
  auto first = redis_claim_execution(backend, "j1", claim_by("w1"));
  auto second = redis_claim_execution(backend, "j1", claim_by("w2"));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  EXPECT_EQ(owner(backend, "j1"), "w1");
  EXPECT_EQ(*claim(backend, "j1"), "w1:" + claim_by("w1").token);
  const std::string stamp = redis_raw(backend, {"ZSCORE", redis_key(backend, {"exec_claims", "by_time"}), "j1"}).text;
  EXPECT_NEAR(std::stod(stamp), static_cast<double>(now_ms()), 60'000.0);
  // No lifetime: the claim lasts as long as its job runs, however long.
  EXPECT_EQ(redis_raw(backend, {"PTTL", redis_key(backend, {"exec_claim", "j1"})}).integer, -1);

  auto none = redis_claim_executions(backend, {}, claim_by("w1"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto batch = redis_claim_executions(backend, {"j0", "j1", "j2"}, claim_by("w2"));
  ASSERT_TRUE(batch.ok()) << batch.error().to_string();
  EXPECT_EQ(*batch, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(owner(backend, "j1"), "w1");
  EXPECT_EQ(owner(backend, "j2"), "w2");
  EXPECT_EQ(indexed(backend), (std::vector<std::string>{"j0", "j1", "j2"}));
}

TEST(RedisExecutionClaims, ReleaseAndPurgeTakeTheIndexEntryWithTheClaim) {
  DROVEK_OPEN_REDIS(backend);
  auto made = redis_claim_executions(backend, {"a", "b", "c"}, claim_by("w"));
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(redis_release_execution_claim(backend, "b", std::nullopt).ok());
  ASSERT_TRUE(redis_release_execution_claim(backend, "never-claimed", std::nullopt).ok());
  // With a namespace, the claim of a job outside it (or of no job) stays.
  ASSERT_TRUE(redis_release_execution_claim(backend, "a", std::string("tenant")).ok());
  EXPECT_TRUE(claim(backend, "a").has_value());
  EXPECT_FALSE(claim(backend, "b").has_value());
  EXPECT_EQ(indexed(backend), (std::vector<std::string>{"a", "c"}));

  const std::string index = redis_key(backend, {"exec_claims", "by_time"});
  redis_raw(backend, {"ZADD", index, "1000", "a", "2000", "c", "1500", "expired-key"});
  const struct {
    std::int64_t cutoff;
    std::uint64_t purged;
  } steps[] = {{999, 0}, {1'000, 1}, {1'999, 1}, {2'000, 1}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.cutoff);
    auto purged = redis_purge_execution_claims(backend, step.cutoff);
    ASSERT_TRUE(purged.ok()) << purged.error().to_string();
    EXPECT_EQ(*purged, step.purged);
  }
  EXPECT_FALSE(claim(backend, "a").has_value());
  EXPECT_FALSE(claim(backend, "c").has_value());
  EXPECT_TRUE(indexed(backend).empty());
}

// The purge reads the index a step at a time and keeps, past the cutoff,
// the claims of running jobs, taking from each the lifetime an earlier
// version gave every claim. A batch stamps its claims with one time, so the
// steps must find their way through many claims of one score, some kept.
TEST(RedisExecutionClaims, ThePurgeKeepsRunningJobsClaimsForGoodAcrossItsSteps) {
  DROVEK_OPEN_REDIS(backend);
  std::vector<std::string> ids;
  for (int n = 0; n < 1'300; ++n) ids.push_back("c" + std::to_string(n));
  auto made = redis_claim_executions(backend, ids, claim_by("w"));
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  const std::string index = redis_key(backend, {"exec_claims", "by_time"});
  std::vector<std::string> running;
  for (std::size_t n = 0; n < ids.size(); ++n) {
    // The last hundred at times of their own, before and after the others.
    if (n >= 1'200) redis_raw(backend, {"ZADD", index, n % 2 == 0 ? "1" : "2", ids[n]});
    if (n % 3 != 0) continue;
    running.push_back(ids[n]);
    redis_raw(backend, {"SADD", redis_key(backend, {"jobs", "status", "1"}), ids[n]});
    redis_raw(backend, {"PEXPIRE", redis_key(backend, {"exec_claim", ids[n]}), "86400000"});
  }
  std::sort(running.begin(), running.end());

  auto purged = redis_purge_execution_claims(backend, now_ms() + 60'000);
  ASSERT_TRUE(purged.ok()) << purged.error().to_string();
  EXPECT_EQ(*purged, ids.size() - running.size());
  EXPECT_EQ(indexed(backend), running);
  std::size_t lasting = 0;
  for (const std::string& id : running) {
    const auto ttl = redis_raw(backend, {"PTTL", redis_key(backend, {"exec_claim", id})}).integer;
    lasting += ttl == -1 ? 1 : 0;
  }
  EXPECT_EQ(lasting, running.size());
}

}  // namespace
}  // namespace drovek
