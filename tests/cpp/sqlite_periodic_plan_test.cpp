// How SQLite runs the periodic step's two reads: a question of its query
// plan, so of this backend alone.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/sql_common/periodic_tasks.hpp"
#include "support/sqlite_backend.hpp"

namespace drovek {
namespace {

using SqlitePeriodicPlanTest = testing::SqliteBackendTest;

// Every worker reads the earliest next run of its namespace's schedules,
// and the due ones, at least once a second: behind 2,000 schedules of its
// own namespace that are not due, 100 paused ones and 2,000 of each other
// namespace and of no namespace known, with and without statistics, each
// read searches a next-run index instead of scanning the table, and the
// earliest is its first entry, with no sort. The schedules without a
// namespace are read through one index, which holds those of no namespace
// known; a namespace reads its part of the namespaces' index, then the
// index of those of no namespace known.
TEST_F(SqlitePeriodicPlanTest, EveryReadSearchesANextRunIndex) {
  int first = 1;
  for (const auto& [namespace_sql, recorded_sql] :
       {std::pair{"NULL", "1"}, std::pair{"'a'", "1"}, std::pair{"'b'", "1"}, std::pair{"NULL", "NULL"}}) {
    exec("WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(first + 2099) +
         ") INSERT INTO periodic_tasks (name, task_name, cron_expr, queue, enabled, next_run, namespace, "
         "namespace_recorded) SELECT 's' || i, 't', '@yearly', 'q', i < " +
         std::to_string(first + 2000) + ", 4000000000000 + i, " + namespace_sql + ", " + recorded_sql + " FROM n");
    first += 2100;
  }
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM periodic_tasks WHERE enabled"), 8000);
  constexpr std::int64_t kNow = 1'768'478'400'000;
  for (const bool analysed : {false, true}) {
    if (analysed) exec("ANALYZE");
    using Namespace = std::optional<std::string>;
    for (const Namespace& namespace_ : {Namespace{}, Namespace{"a"}}) {
      const std::vector<std::string> indexes =
          namespace_ ? std::vector<std::string>{"idx_periodic_tasks_next_run_namespace (namespace=? AND enabled=?",
                                                "idx_periodic_tasks_next_run_unrecorded (enabled=?"}
                     : std::vector<std::string>{"idx_periodic_tasks_next_run (enabled=?"};
      for (const auto& reads : {sql::select_next_periodic_run(SqlDialect::Sqlite, namespace_, kNow),
                                sql::select_due_periodic_tasks(SqlDialect::Sqlite, namespace_, kNow - 1000, kNow)}) {
        ASSERT_EQ(reads.size(), indexes.size());
        for (std::size_t i = 0; i < reads.size(); ++i) {
          SCOPED_TRACE((analysed ? "analysed: " : "no statistics: ") + reads[i].text);
          const std::string plan = query_plan(reads[i]);
          EXPECT_NE(plan.find("SEARCH periodic_tasks USING"), std::string::npos) << plan;
          EXPECT_NE(plan.find(indexes[i]), std::string::npos) << plan;
          EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
        }
      }
    }
  }
}

}  // namespace
}  // namespace drovek
