#include <gtest/gtest.h>

#include "core/storage/dispatch/claims.hpp"
#include "core/storage/dispatch/maintenance.hpp"
#include "support/claims.hpp"
#include "support/backends.hpp"

namespace drovek {
namespace {

using testing::ClaimRow;

class StorageExecutionClaims : public testing::StorageTest {
 protected:
  std::optional<ClaimRow> claim_of(const std::string& job_id) {
    for (const ClaimRow& row : probe().claims())
      if (row.job_id == job_id) return row;
    return std::nullopt;
  }
};

// One flag per id, in order: false exactly where a claim already existed,
// and the claims around it are still made.
TEST_P(StorageExecutionClaims, ABatchOfClaimsSkipsOnlyTheJobsAlreadyClaimed) {
  ASSERT_TRUE(*storage_claim_execution(backend(), "b", claim_by("other")));
  EXPECT_FALSE(*storage_claim_execution(backend(), "b", claim_by("w")));
  auto flags = storage_claim_executions(backend(), {"a", "b", "c"}, claim_by("w"));
  ASSERT_TRUE(flags.ok()) << flags.error().to_string();
  EXPECT_EQ(*flags, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(claim_of("a")->worker_id, "w");
  EXPECT_EQ(claim_of("b")->worker_id, "other");
  EXPECT_EQ(claim_of("c")->worker_id, "w");
  EXPECT_EQ(*storage_claim_executions(backend(), {"c", "d"}, claim_by("w")), (std::vector<bool>{false, true}));
}

TEST_P(StorageExecutionClaims, PurgeDeletesOnlyClaimsOlderThanTheCutOff) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(*storage_claim_execution(backend(), id, claim_by("w")));
  probe().set_claimed_at("a", 999);
  probe().set_claimed_at("b", 1000);
  probe().set_claimed_at("c", 1001);
  auto purged = storage_purge_execution_claims(backend(), 1000);
  ASSERT_TRUE(purged.ok());
  // The SQL stores keep a claim made at the cutoff itself; Redis takes it.
  EXPECT_EQ(*purged, on_redis() ? 2u : 1u);
  EXPECT_FALSE(claim_of("a").has_value());
  EXPECT_EQ(claim_of("b").has_value(), !on_redis());
  EXPECT_TRUE(claim_of("c").has_value());
}

TEST_P(StorageExecutionClaims, PurgeKeepsTheOldClaimOfAJobStillRunning) {
  // A job that runs for longer than the claim's age keeps its claim, or
  // recovery would take it for an orphan while it still runs.
  const Job long_running = store(testing::new_job());
  const Job finished = store(testing::new_job());
  probe().force_running(long_running.id, 1);
  for (const Job& job : {long_running, finished}) {
    ASSERT_TRUE(*storage_claim_execution(backend(), job.id, claim_by("w")));
    probe().set_claimed_at(job.id, 1);
  }
  auto purged = storage_purge_execution_claims(backend(), 1000);
  ASSERT_TRUE(purged.ok()) << purged.error().to_string();
  EXPECT_EQ(*purged, 1u);
  EXPECT_TRUE(claim_of(long_running.id).has_value());
  EXPECT_FALSE(claim_of(finished.id).has_value());
}

DROVEK_STORAGE_SUITE(StorageExecutionClaims);

}  // namespace
}  // namespace drovek
