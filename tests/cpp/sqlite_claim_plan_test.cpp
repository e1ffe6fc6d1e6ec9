// How SQLite runs the claim's candidate read, and a worker's read of its
// own claims: a question of its query plan, so of this backend alone.
#include <gtest/gtest.h>

#include "core/storage/sql_common/jobs_claim.hpp"
#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/jobs_select.hpp"
#include "core/storage/sql_common/jobs_unreadable.hpp"
#include "support/sqlite_backend.hpp"

namespace drovek {
namespace {

using SqliteClaimTest = testing::SqliteBackendTest;

// A batch enqueued at once shares one priority and due instant; a claim that
// had to sort them all by id to take the first grew slower with every job.
TEST_F(SqliteClaimTest, FirstInFirstOutCandidatesComeInIndexOrderWithoutASort) {
  for (const auto& namespace_ : {std::optional<std::string>{}, std::optional<std::string>{"tenant"}}) {
    const std::string plan = query_plan(
        sql::select_jobs_claim_candidates(SqlDialect::Sqlite, "default", 1, namespace_, 100, false, std::nullopt));
    EXPECT_NE(plan.find("idx_jobs_dequeue"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
}

// Every claim looks for rows it cannot read: only index ranges that hold
// nothing else, so that a store without such rows pays a few seeks.
TEST_F(SqliteClaimTest, TheLookForUnreadableRowsReadsOnlyRangesOfTheClaimIndex) {
  const std::string plan = query_plan(sql::select_jobs_unreadable("default", 100));
  for (const char* range : {"(queue=? AND status<?)", "(queue=? AND status>?)", "(queue>?)"}) {
    EXPECT_NE(plan.find(std::string("INDEX idx_jobs_dequeue ") + range), std::string::npos) << plan;
  }
  EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
}

// A worker reads its own claims every few seconds: the claims, which are
// those of the running jobs alone, then their jobs by key; never through
// the jobs table, which holds what waits and what other namespaces run.
TEST_F(SqliteClaimTest, AWorkersClaimsAreReadFromTheClaimsAndTheirJobsByKey) {
  const std::string plan = query_plan(sql::select_execution_claims_of_owner_with_jobs(SqlDialect::Sqlite, "w"));
  EXPECT_EQ(plan.find("SCAN jobs"), std::string::npos) << plan;
  EXPECT_NE(plan.find("SEARCH jobs USING INDEX sqlite_autoindex_jobs_1 (id=?)"), std::string::npos) << plan;
  // The claims come first: the jobs are read from them.
  EXPECT_LT(plan.find("execution_claims"), plan.find("SEARCH jobs")) << plan;
}

}  // namespace
}  // namespace drovek
