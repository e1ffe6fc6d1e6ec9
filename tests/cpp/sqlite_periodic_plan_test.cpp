// How SQLite runs the periodic step's two reads: a question of its query
// plan, so of this backend alone.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/storage/sql_common/periodic_tasks.hpp"
#include "support/sqlite_backend.hpp"

namespace drovek {
namespace {

using SqlitePeriodicPlanTest = testing::SqliteBackendTest;

// Every worker reads the earliest next run of its namespace's schedules,
// and the due ones, at least once a second: behind 2,000 schedules of its
// own namespace that are not due, 100 paused ones and 2,000 of each other
// namespace, with and without statistics, both reads search the next-run
// index of the namespace (one for the schedules without one, one for the
// others) instead of scanning the table, and the earliest is its first
// entry, with no sort.
TEST_F(SqlitePeriodicPlanTest, BothReadsSearchTheNextRunIndexOfTheNamespace) {
  int first = 1;
  for (const char* namespace_sql : {"NULL", "'a'", "'b'"}) {
    exec("WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(first + 2099) +
         ") INSERT INTO periodic_tasks (name, task_name, cron_expr, queue, enabled, next_run, namespace) "
         "SELECT 's' || i, 't', '@yearly', 'q', i < " +
         std::to_string(first + 2000) + ", 4000000000000 + i, " + namespace_sql + " FROM n");
    first += 2100;
  }
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM periodic_tasks WHERE enabled"), 6000);
  constexpr std::int64_t kNow = 1'768'478'400'000;
  for (const bool analysed : {false, true}) {
    if (analysed) exec("ANALYZE");
    using Namespace = std::optional<std::string>;
    for (const Namespace& namespace_ : {Namespace{}, Namespace{"a"}}) {
      const std::string index = namespace_ ? "idx_periodic_tasks_next_run_namespace (namespace=? AND enabled=?"
                                           : "idx_periodic_tasks_next_run (enabled=?";
      const SqlStatement reads[] = {sql::select_next_periodic_run(SqlDialect::Sqlite, namespace_, kNow),
                                    sql::select_due_periodic_tasks(SqlDialect::Sqlite, namespace_, kNow - 1000, kNow)};
      for (const SqlStatement& read : reads) {
        SCOPED_TRACE((analysed ? "analysed: " : "no statistics: ") + read.text);
        const std::string plan = query_plan(read);
        EXPECT_NE(plan.find("SEARCH periodic_tasks USING"), std::string::npos) << plan;
        EXPECT_NE(plan.find(index), std::string::npos) << plan;
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
      }
    }
  }
}

}  // namespace
}  // namespace drovek
