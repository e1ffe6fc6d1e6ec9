// How SQLite runs the periodic step's two reads: a question of its query
// plan, so of this backend alone.
#include <gtest/gtest.h>

#include <string>

#include "core/storage/sql_common/periodic_tasks.hpp"
#include "support/sqlite_backend.hpp"

namespace drovek {
namespace {

using SqlitePeriodicPlanTest = testing::SqliteBackendTest;

// Every worker reads the earliest next run, and the due schedules, at least
// once a second: behind 3,000 schedules that are not due and 100 paused
// ones, with and without statistics, both reads search the next-run index
// instead of scanning the table, and the earliest is its first entry, with
// no sort.
TEST_F(SqlitePeriodicPlanTest, BothReadsSearchTheNextRunIndex) {
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3100) "
       "INSERT INTO periodic_tasks (name, task_name, cron_expr, queue, enabled, next_run) "
       "SELECT 's' || i, 't', '@yearly', 'q', i <= 3000, 4000000000000 + i FROM n");
  constexpr std::int64_t kNow = 1'768'478'400'000;
  const SqlStatement reads[] = {sql::select_next_periodic_run(SqlDialect::Sqlite, kNow),
                                sql::select_due_periodic_tasks(SqlDialect::Sqlite, kNow - 1000, kNow)};
  for (const bool analysed : {false, true}) {
    if (analysed) exec("ANALYZE");
    for (SqlStatement read : reads) {
      SCOPED_TRACE((analysed ? "analysed: " : "no statistics: ") + read.text);
      read.text = "EXPLAIN QUERY PLAN " + read.text;
      auto connection = backend_.pool->checkout();
      ASSERT_TRUE(connection.ok());
      std::string plan;
      auto walked = (*connection)->query(read, [&](const sql::Row& row) -> Status {
        plan += row.text(3) + "\n";
        return {};
      });
      ASSERT_TRUE(walked.ok()) << walked.error().to_string();
      EXPECT_NE(plan.find("SEARCH periodic_tasks USING"), std::string::npos) << plan;
      EXPECT_NE(plan.find("idx_periodic_tasks_next_run (enabled=?"), std::string::npos) << plan;
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    }
  }
}

}  // namespace
}  // namespace drovek
