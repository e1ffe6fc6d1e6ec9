/*
 * Tests the SQLite retention purges against rows placed around a fixed cutoff. One test seeds
 * archived jobs, dead letters and history rows, asks the dry run for its counts, then runs the
 * purges and lists by id what survives. Its steps share one database, so their order matters: the
 * dry runs come while no row is gone, and a later count depends on what the earlier purges left.
 * The other test fills tables in bulk to see how much one call deletes.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/storage/sqlite/retention_purge.hpp"
#include "support/sqlite_backend.hpp"

namespace drovek {
namespace {

// Rows are stamped kCutoff - 1 or kCutoff. A purge deletes strictly older times, so 999,999 goes
// and 1,000,000 stays.
constexpr std::int64_t kCutoff = 1'000'000;

class SqliteRetentionPurge : public testing::SqliteBackendTest {
 protected:
  // The completion time and the time-to-live arrive as SQL text, so a caller can pass NULL as well
  // as a number.
  void archived(const std::string& id, const std::string& completed_at, const std::string& ttl) {
    exec("INSERT INTO archived_jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
         "completed_at, retry_count, max_retries, timeout_ms, cancel_requested, result_ttl_ms) VALUES ('" +
         id + "', 'q', 't', X'', 2, 0, 0, 0, " + completed_at + ", 0, 3, 1000, 0, " + ttl + ")");
  }
  void dead(const std::string& id, const std::string& failed_at, const std::string& ttl) {
    exec("INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, retry_count, failed_at, "
         "result_ttl_ms) VALUES ('" + id + "', 'o', 'q', 't', X'', 0, " + failed_at + ", " + ttl + ")");
  }
  void history(const std::string& id, std::int64_t at) {
    const std::string t = std::to_string(at);
    exec("INSERT INTO task_logs (id, job_id, task_name, level, message, logged_at) VALUES ('" + id +
         "', 'j', 't', 'info', 'm', " + t + ")");
    exec("INSERT INTO task_metrics (id, task_name, job_id, wall_time_ns, recorded_at) VALUES ('" + id +
         "', 't', 'j', 1, " + t + ")");
    exec("INSERT INTO job_errors (id, job_id, attempt, error, failed_at) VALUES ('" + id + "', 'j', 1, 'e', " + t +
         ")");
  }

  // One of each kind of row on either side of every rule.
  void seed() {
    // A job that ended now with an hour to live has not run out when the purges follow.
    const std::string live = std::to_string(drovek::now_ms());
    archived("a-old", std::to_string(kCutoff - 1), "NULL");
    archived("a-edge", std::to_string(kCutoff), "NULL");
    archived("a-ttl-old", "0", "10");  // its own time-to-live ran out long ago
    archived("a-ttl-live", live, "3600000");
    archived("a-never", "NULL", "NULL");
    dead("d-old", std::to_string(kCutoff - 1), "NULL");
    dead("d-edge", std::to_string(kCutoff), "NULL");
    dead("d-ttl-old", "0", "10");
    dead("d-ttl-live", live, "3600000");
    history("h-old", kCutoff - 1);
    history("h-edge", kCutoff);
    // x1 names a-old as the job and x2 names it as the dependency; x3 has no link to it and must
    // outlive it.
    exec("INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ('x1', 'a-old', 'p'), "
         "('x2', 'c', 'a-old'), ('x3', 'a-edge', 'p')");
    exec("INSERT INTO replay_history (id, original_job_id, replay_job_id, replayed_at) VALUES ('r1', 'a-old', 'n', 0), "
         "('r2', 'a-edge', 'n', 0)");
  }

  std::string ids(const std::string& table) {
    auto connection = backend_.pool->checkout();
    EXPECT_TRUE(connection.ok());
    std::string out;
    auto done = (*connection)->query(SqlStatement{"SELECT id FROM " + table + " ORDER BY id", {}},
                                     [&](const sqlite::Row& row) -> Status {
                                       out += (out.empty() ? "" : " ") + row.text(0);
                                       return {};
                                     });
    EXPECT_TRUE(done.ok());
    return out;
  }
};

TEST_F(SqliteRetentionPurge, EachRuleDeletesOnlyRowsPastItsCutoff) {
  seed();
  const std::int64_t now = drovek::now_ms();
  auto without = sqlite_dry_run_retention(backend_, RetentionCutoffs{}, now);
  ASSERT_TRUE(without.ok());
  // With no cutoffs, a-ttl-old and d-ttl-old are what can go: both ended at 0 and had 10 ms to
  // live. The extra parentheses keep the macro from splitting its argument at the commas in the
  // braces.
  EXPECT_EQ(*without, (RetentionCounts{1, 1, 0, 0, 0}));
  auto with = sqlite_dry_run_retention(backend_, RetentionCutoffs{kCutoff, kCutoff, kCutoff, kCutoff, kCutoff}, now);
  ASSERT_TRUE(with.ok());
  // The cutoffs add a-old and d-old, plus h-old in the three history tables.
  EXPECT_EQ(*with, (RetentionCounts{2, 2, 1, 1, 1}));

  // Without a window only rows whose own time-to-live ran out go.
  auto ttl_only = sqlite_purge_completed_with_ttl(backend_, std::nullopt);
  ASSERT_TRUE(ttl_only.ok());
  EXPECT_EQ(*ttl_only, 1u);
  auto windowed = sqlite_purge_completed_with_ttl(backend_, kCutoff);
  ASSERT_TRUE(windowed.ok());
  // a-old is what is left for the window, as a-ttl-old went in the call before; together they make
  // the 2 of the dry run.
  EXPECT_EQ(*windowed, 1u);
  // a-never has no completion time, so neither rule can reach it.
  EXPECT_EQ(ids("archived_jobs"), "a-edge a-never a-ttl-live");
  EXPECT_EQ(ids("job_dependencies"), "x3");
  EXPECT_EQ(ids("replay_history"), "r2");

  auto dead_purged = sqlite_purge_dead_with_ttl(backend_, kCutoff);
  ASSERT_TRUE(dead_purged.ok());
  EXPECT_EQ(*dead_purged, 2u);
  EXPECT_EQ(ids("dead_letter"), "d-edge d-ttl-live");

  for (auto purge : {purge_in_batches_task_logs_sqlite, purge_in_batches_task_metrics_sqlite,
                     purge_in_batches_job_errors_sqlite}) {
    auto purged = purge(backend_, kCutoff);
    ASSERT_TRUE(purged.ok());
    EXPECT_EQ(*purged, 1u);
  }
  for (const char* table : {"task_logs", "task_metrics", "job_errors"}) EXPECT_EQ(ids(table), "h-edge") << table;
}

TEST_F(SqliteRetentionPurge, WorksInBatchesAndStopsAtTheCap) {
  // i runs from 1 to 1201. The rows ended at 0 with 10 ms to live, so they have run out by their
  // own rule and the purge needs no window.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1201) "
       "INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, retry_count, failed_at, "
       "result_ttl_ms) SELECT 'd' || i, 'o', 'q', 't', X'', 0, 0, 10 FROM n");
  auto dead_purged = sqlite_purge_dead_with_ttl(backend_, std::nullopt);
  ASSERT_TRUE(dead_purged.ok());
  EXPECT_EQ(*dead_purged, 1201u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM dead_letter"), 0);

  // 200 batches of 500 per call; the row past them waits for the next call.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100001) "
       "INSERT INTO task_logs (id, job_id, task_name, level, message, logged_at) "
       "SELECT 'l' || i, 'j', 't', 'info', 'm', 0 FROM n");
  // The rows are all stamped 0, so a cutoff of 1 covers the whole 100,001 and the cap alone
  // decides what stays.
  auto first = purge_in_batches_task_logs_sqlite(backend_, 1);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 100'000u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_logs"), 1);
  auto second = purge_in_batches_task_logs_sqlite(backend_, 1);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, 1u);
}

}  // namespace
}  // namespace drovek
