// What the migrated schema does with rows: column defaults, keys and the
// partial unique index on job keys, on both dialects.
#include <gtest/gtest.h>

#include "support/migrate_database.hpp"

namespace drovek {
namespace {

using testing::SqlTestDatabase;
using Rows = SqlTestDatabase::Rows;

// Carries nothing but the dialect; the tests below build and migrate a database of their own.
class MigrationsSchema : public ::testing::TestWithParam<SqlDialect> {};

// Without the lambda the two runs would be told apart by the numbers 0 and 1.
INSTANTIATE_TEST_SUITE_P(Dialects, MigrationsSchema, ::testing::Values(SqlDialect::Sqlite, SqlDialect::Postgres),
                         [](const auto& info) { return info.param == SqlDialect::Sqlite ? "Sqlite" : "Postgres"; });

// The inserts leave out the columns that have a default or may be NULL, so what is read back comes
// from the schema and not from the test.
TEST_P(MigrationsSchema, RowsNamingOnlyRequiredColumnsReadBackTheDefaults) {
  DROVEK_REQUIRE_SQL_DATABASE(db, GetParam());
  ASSERT_TRUE(testing::migrate_core(db).ok());

  // Expected values are text, whatever the column's type, and a NULL reads as the word NULL.
  struct Case {
    const char* insert;
    const char* query;
    Rows rows;
  };
  // Each case uses a table of its own, so a query without WHERE returns exactly the row just
  // inserted. A second case for the same table would see both rows. Booleans go through CASE to
  // give 1 or 0 on both dialects.
  const Case cases[] = {
      {"INSERT INTO jobs (id, task_name, payload, created_at, scheduled_at) VALUES ('j', 't', '', 1, 2)",
       "SELECT queue, status, priority, retry_count, max_retries, timeout_ms, cancel_requested, "
       "CASE WHEN has_deps THEN 1 ELSE 0 END, started_at, namespace FROM jobs",
       {{"default", "0", "0", "0", "3", "300000", "0", "0", "NULL", "NULL"}}},
      {"INSERT INTO archived_jobs (id, task_name, payload, created_at, scheduled_at) VALUES ('a', 't', '', 1, 2)",
       "SELECT queue, status, priority, retry_count, max_retries, timeout_ms, cancel_requested FROM archived_jobs",
       {{"default", "0", "0", "0", "3", "300000", "0"}}},
      {"INSERT INTO circuit_breakers (task_name) VALUES ('t')",
       "SELECT state, failure_count, threshold, window_ms, cooldown_ms, half_open_max_probes, "
       "half_open_success_rate, half_open_probe_count, half_open_success_count, half_open_failure_count "
       "FROM circuit_breakers",
       {{"0", "0", "5", "60000", "300000", "5", "0.8", "0", "0", "0"}}},
      {"INSERT INTO topics (name, created_at) VALUES ('t', 1)", "SELECT mode, retention_ms FROM topics",
       {{"log", "NULL"}}},
      {"INSERT INTO topic_deliveries (topic, subscription_name, message_id) VALUES ('t', 's', 'm')",
       "SELECT CASE WHEN acked THEN 1 ELSE 0 END, attempts, lease_expires_at, delivered_at FROM topic_deliveries",
       {{"0", "0", "0", "0"}}},
      {"INSERT INTO topic_subscriptions (topic, subscription_name, task_name, created_at) VALUES ('t', 's', 'x', 1)",
       "SELECT queue, CASE WHEN active THEN 1 ELSE 0 END, CASE WHEN durable THEN 1 ELSE 0 END, mode, cursor "
       "FROM topic_subscriptions",
       {{"default", "1", "1", "fanout", "NULL"}}},
      {"INSERT INTO periodic_tasks (name, task_name, cron_expr, next_run) VALUES ('p', 't', '* * * * *', 1)",
       "SELECT queue, CASE WHEN enabled THEN 1 ELSE 0 END, last_run, timezone, namespace FROM periodic_tasks",
       {{"default", "1", "NULL", "NULL", "NULL"}}},
      {"INSERT INTO workers (worker_id, last_heartbeat) VALUES ('w', 1)",
       "SELECT queues, status, threads, sdk FROM workers", {{"default", "active", "0", "NULL"}}},
      {"INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, retry_count, failed_at) "
       "VALUES ('d', 'j', 'q', 't', '', 1, 1)",
       "SELECT priority, max_retries, timeout_ms, dlq_retry_count FROM dead_letter", {{"0", "3", "300000", "0"}}},
      {"INSERT INTO task_metrics (id, task_name, job_id, wall_time_ns, recorded_at) VALUES ('m', 't', 'j', 5, 1)",
       "SELECT memory_bytes, CASE WHEN succeeded THEN 1 ELSE 0 END FROM task_metrics", {{"0", "1"}}},
      {"INSERT INTO task_logs (id, job_id, task_name, message, logged_at) VALUES ('l', 'j', 't', 'hi', 1)",
       "SELECT level, namespace FROM task_logs", {{"info", "NULL"}}},
      {"INSERT INTO queue_state (queue_name) VALUES ('q')",
       "SELECT CASE WHEN paused THEN 1 ELSE 0 END, paused_at FROM queue_state", {{"0", "NULL"}}},
  };
  for (const Case& c : cases) {
    // The query has nothing to read if the insert failed, so the test stops here. A wrong default
    // further down is reported without stopping.
    ASSERT_TRUE(db.exec(c.insert).ok()) << c.insert;
    auto rows = db.rows(c.query);
    ASSERT_TRUE(rows.ok()) << c.query << ": " << rows.error().to_string();
    EXPECT_EQ(*rows, c.rows) << c.query;
  }
}

// The key is a piece of SQL, not a plain value: pass "'k'" with its own quotes for the key k, or
// "NULL" for a job without one.
std::string job_insert(const std::string& id, int status, const char* unique_key) {
  return "INSERT INTO jobs (id, task_name, payload, status, created_at, scheduled_at, unique_key) VALUES ('" + id +
         "', 't', '', " + std::to_string(status) + ", 1, 1, " + unique_key + ")";
}

// Checks the partial unique index on jobs and the primary keys of the two topic tables, with pairs
// that must collide and pairs that must not.
TEST_P(MigrationsSchema, KeysRefuseDuplicatesWhereTheyShouldAndOnlyThere) {
  struct Case {
    const char* what;
    std::vector<std::string> inserts;  // all but the last succeed
    bool last_accepted;
  };
  // The index on jobs covers rows that have a key and a status of 0 or 1. Statuses 0 and 1 with
  // key k therefore collide, while a row with status 2 or 5, or with a NULL key, lies outside it
  // and blocks nothing. A subscription is identified by topic and name together: t with s and u
  // with s are two, but t with s again is refused even for another task.
  const Case cases[] = {
      {"two pending jobs with one key", {job_insert("a", 0, "'k'"), job_insert("b", 0, "'k'")}, false},
      {"pending and running with one key", {job_insert("a", 0, "'k'"), job_insert("b", 1, "'k'")}, false},
      {"pending and complete with one key", {job_insert("a", 2, "'k'"), job_insert("b", 0, "'k'")}, true},
      {"cancelled twice with one key", {job_insert("a", 5, "'k'"), job_insert("b", 5, "'k'")}, true},
      {"pending jobs without a key", {job_insert("a", 0, "NULL"), job_insert("b", 0, "NULL")}, true},
      {"one delivery twice",
       {"INSERT INTO topic_deliveries (topic, subscription_name, message_id) VALUES ('t', 's', 'm')",
        "INSERT INTO topic_deliveries (topic, subscription_name, message_id) VALUES ('t', 's', 'm')"},
       false},
      {"one subscription name on two topics",
       {"INSERT INTO topic_subscriptions (topic, subscription_name, task_name, created_at) VALUES ('t', 's', 'x', 1)",
        "INSERT INTO topic_subscriptions (topic, subscription_name, task_name, created_at) VALUES ('u', 's', 'x', 1)"},
       true},
      {"one subscription twice",
       {"INSERT INTO topic_subscriptions (topic, subscription_name, task_name, created_at) VALUES ('t', 's', 'x', 1)",
        "INSERT INTO topic_subscriptions (topic, subscription_name, task_name, created_at) VALUES ('t', 's', 'y', 2)"},
       false},
  };
  // One migrated database serves all the cases, which is why they must start from emptied tables.
  DROVEK_REQUIRE_SQL_DATABASE(db, GetParam());
  ASSERT_TRUE(testing::migrate_core(db).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Lists the tables that the cases insert into. Without this, the subscription t with s left by
    // one case would refuse the first insert of the next. A case for a further table needs that
    // table added here.
    for (const char* table : {"jobs", "topic_deliveries", "topic_subscriptions"}) {
      ASSERT_TRUE(db.exec(std::string("DELETE FROM ") + table).ok());
    }
    // Writing i + 1 < size() avoids subtracting from an unsigned size. These inserts prepare the
    // collision, so a failure among them ends the test.
    for (std::size_t i = 0; i + 1 < c.inserts.size(); ++i) ASSERT_TRUE(db.exec(c.inserts[i]).ok()) << c.inserts[i];
    // Looks at whether the last insert was accepted, not at the reason for a refusal, so the rows
    // of a case should differ in nothing else that could be refused.
    EXPECT_EQ(db.exec(c.inserts.back()).ok(), c.last_accepted);
  }
}

}  // namespace
}  // namespace drovek
