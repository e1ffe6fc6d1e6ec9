// The job state updates, dependency releases and deletes, executed on a
// migrated database of each dialect: the guards that decide races, the
// namespace filter, and the fields each transition clears.
#include <gtest/gtest.h>

#include <tuple>

#include "core/storage/sql_common/jobs_dependency_wait.hpp"
#include "core/storage/sql_common/jobs_delete.hpp"
#include "core/storage/sql_common/jobs_insert.hpp"
#include "core/storage/sql_common/jobs_update.hpp"
#include "support/migrate_database.hpp"
#include "support/statement_runner.hpp"

namespace drovek {
namespace {

using namespace sql;
using testing::SqlTestDatabase;

Job make_job(std::string id, JobStatus status, std::optional<std::string> namespace_ = std::nullopt) {
  Job job;
  job.id = std::move(id);
  job.queue = "q";
  job.task_name = "task";
  job.status = status;
  job.created_at = 1;
  job.scheduled_at = 1;
  job.namespace_ = std::move(namespace_);
  return job;
}

class StatementsJobUpdate : public ::testing::TestWithParam<SqlDialect> {
 protected:
  std::int64_t changed(SqlTestDatabase& db, const SqlStatement& statement) {
    auto rows = testing::execute(db, statement);
    EXPECT_TRUE(rows.ok()) << rows.error().to_string();
    return rows.ok() ? *rows : -1;
  }
};

TEST_P(StatementsJobUpdate, GuardedTransitionsChangeOnlyRowsInTheExpectedState) {
  DROVEK_REQUIRE_SQL_DATABASE(db, GetParam());
  ASSERT_TRUE(testing::migrate_core(db).ok());
  const SqlDialect d = db.dialect();
  for (const Job& job : {make_job("p", JobStatus::Pending), make_job("r", JobStatus::Running, "ns")}) {
    ASSERT_TRUE(testing::execute(db, insert_jobs(d, job, {})).ok());
  }
  ASSERT_TRUE(db.exec("UPDATE jobs SET error = 'old', retry_count = 2, started_at = 5 WHERE id = 'r'").ok());

  // A second claimer of the same job finds it gone.
  EXPECT_EQ(changed(db, update_jobs_claim(d, "p", 77)), 1);
  EXPECT_EQ(changed(db, update_jobs_claim(d, "p", 78)), 0);
  // Cancel requests reach running jobs of their namespace only.
  EXPECT_EQ(changed(db, update_jobs_cancel_request(d, "r", std::string("other"))), 0);
  EXPECT_EQ(changed(db, update_jobs_cancel_request(d, "r", std::string("ns"))), 1);
  EXPECT_EQ(changed(db, update_jobs_progress(d, "r", 40, std::string("other"))), 0);
  EXPECT_EQ(changed(db, update_jobs_progress(d, "r", 40, std::nullopt)), 1);

  auto rows = db.rows("SELECT id, status, started_at, cancel_requested, progress FROM jobs ORDER BY id");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, (SqlTestDatabase::Rows{{"p", "1", "77", "0", "NULL"}, {"r", "1", "5", "1", "40"}}));

  // A retry raises the count and clears the run state; requeue then finds
  // the job no longer running and leaves it.
  EXPECT_EQ(changed(db, update_jobs_schedule_retry(d, "r", 500, std::string("ns"))), 1);
  EXPECT_EQ(changed(db, update_jobs_requeue(d, "r", 600)), 0);
  // Requeue of a running job clears its cancel request as well.
  EXPECT_EQ(changed(db, update_jobs_cancel_request(d, "p", std::nullopt)), 1);
  EXPECT_EQ(changed(db, update_jobs_requeue(d, "p", 600)), 1);
  EXPECT_EQ(changed(db, update_jobs_unclaim(d, "missing", 1)), 0);

  rows = db.rows(
      "SELECT id, status, scheduled_at, retry_count, started_at, completed_at, error, cancel_requested "
      "FROM jobs ORDER BY id");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, (SqlTestDatabase::Rows{{"p", "0", "600", "0", "NULL", "NULL", "NULL", "0"},
                                          {"r", "0", "500", "3", "NULL", "NULL", "NULL", "1"}}));
}

TEST_P(StatementsJobUpdate, AReleaseCountsDownTheEdgesToWhatCompletedAndPurgeRemovesBothEdgeDirections) {
  DROVEK_REQUIRE_SQL_DATABASE(db, GetParam());
  ASSERT_TRUE(testing::migrate_core(db).ok());
  const SqlDialect d = db.dialect();
  // Each waiting job: its count of unfinished edges, and its edges. "a" and
  // "b" complete together; "x" does not.
  const std::vector<std::tuple<std::string, std::int32_t, std::vector<std::string>>> waiting = {
      {"w-a", 1, {"a"}},
      {"w-a-twice", 2, {"a", "a"}},
      {"w-a-b", 2, {"a", "b"}},
      {"w-a-x", 2, {"a", "x"}},
      {"w-x", 1, {"x"}},
      // Stored behind "a" once it had completed: nothing to count down.
      {"w-done", 0, {"a"}},
  };
  int edge = 0;
  for (const auto& [id, awaiting, on] : waiting) {
    ASSERT_TRUE(testing::execute(db, insert_jobs(d, make_job(id, JobStatus::Pending), {}, awaiting)).ok());
    for (const auto& dependency : on) {
      ASSERT_TRUE(testing::execute(db, insert_job_dependencies(d, "e" + std::to_string(edge++), id, dependency)).ok());
    }
  }
  auto released = testing::execute(db, release_waiting_dependents(d, std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(released.ok()) << released.error().to_string();
  EXPECT_EQ(*released, 4);
  auto rows = db.rows("SELECT id, awaiting_deps FROM jobs ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
  EXPECT_EQ(*rows, (SqlTestDatabase::Rows{{"w-a", "0"},
                                          {"w-a-b", "0"},
                                          {"w-a-twice", "0"},
                                          {"w-a-x", "1"},
                                          {"w-done", "0"},
                                          {"w-x", "1"}}));
  ASSERT_TRUE(testing::execute(db, SqlStatement{"DELETE FROM job_dependencies", {}}).ok());
  for (const Job& job : {make_job("old-dead", JobStatus::Dead)}) {
    ASSERT_TRUE(testing::execute(db, insert_archived_jobs(d, job)).ok());
  }

  // Edges a -> b, b -> c, c -> d: purging b removes the first two.
  const std::vector<std::vector<std::string>> edges = {{"e1", "a", "b"}, {"e2", "b", "c"}, {"e3", "c", "d"}};
  for (const auto& e : edges) ASSERT_TRUE(testing::execute(db, insert_job_dependencies(d, e[0], e[1], e[2])).ok());
  auto removed = testing::execute(db, delete_job_dependencies_by_job_ids(d, std::vector<std::string>{"b"}));
  ASSERT_TRUE(removed.ok()) << removed.error().to_string();
  EXPECT_EQ(*removed, 2);
  auto archived = testing::execute(db, delete_archived_jobs_by_ids(d, std::vector<std::string>{"old-dead", "x"}));
  ASSERT_TRUE(archived.ok()) << archived.error().to_string();
  EXPECT_EQ(*archived, 1);
  EXPECT_EQ(*testing::execute(db, delete_archived_jobs_by_ids(d, {})), 0);
}

INSTANTIATE_TEST_SUITE_P(Dialects, StatementsJobUpdate, ::testing::Values(SqlDialect::Sqlite, SqlDialect::Postgres),
                         [](const auto& info) { return info.param == SqlDialect::Sqlite ? "Sqlite" : "Postgres"; });

}  // namespace
}  // namespace drovek
