/*
 * Checks that an execution claim changes hands only when the caller names its current worker, and
 * that purging removes claims by age.
 */
#include <gtest/gtest.h>

#include "core/storage/sqlite/execution_claims.hpp"
#include "support/sqlite_backend.hpp"

namespace drovek {
namespace {

using testing::SqliteBackendTest;

TEST_F(SqliteBackendTest, ReclaimMovesAClaimOnlyFromTheExpectedWorker) {
  ASSERT_TRUE(*sqlite_claim_execution(backend_, "j", "w1"));
  // A known old time shows whether a reclaim touched the row: a refused one leaves the 5, a
  // successful one stamps a newer time.
  exec("UPDATE execution_claims SET claimed_at = 5");
  EXPECT_FALSE(*sqlite_reclaim_execution(backend_, "j", "w2", "w3"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims WHERE worker_id = 'w1' AND claimed_at = 5"), 1);
  EXPECT_TRUE(*sqlite_reclaim_execution(backend_, "j", "w1", "w3"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims WHERE worker_id = 'w3' AND claimed_at > 5"), 1);
  EXPECT_FALSE(*sqlite_reclaim_execution(backend_, "j", "w1", "w4"));  // already taken over
  EXPECT_FALSE(*sqlite_reclaim_execution(backend_, "none", "w1", "w4"));
}

TEST_F(SqliteBackendTest, PurgeDeletesOnlyClaimsOlderThanTheCutOff) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(*sqlite_claim_execution(backend_, id, "w"));
  // The three claims straddle the cut-off of 1000. The comparison is strict: 999 is purged, while
  // 1000 and 1001 stay.
  exec("UPDATE execution_claims SET claimed_at = CASE job_id WHEN 'a' THEN 999 WHEN 'b' THEN 1000 ELSE 1001 END");
  auto purged = sqlite_purge_execution_claims(backend_, 1000);
  ASSERT_TRUE(purged.ok());
  EXPECT_EQ(*purged, 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims WHERE job_id IN ('b', 'c')"), 2);
}

}  // namespace
}  // namespace drovek
