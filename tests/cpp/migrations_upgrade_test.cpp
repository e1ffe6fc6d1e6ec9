// A database created by an older release, with the base tables but without
// the columns added since, is brought up to the current schema without
// losing rows, and pending jobs get a correct `has_deps`, and the count of
// their unfinished dependencies as `awaiting_deps`.
#include <gtest/gtest.h>

#include "core/storage/migrations/migration.hpp"
#include "support/migrate_database.hpp"

namespace drovek {
namespace {

using testing::SqlTestDatabase;
using Rows = SqlTestDatabase::Rows;

// The type names read the same to both databases; SQLite only derives an
// affinity from them.
const char* const kOlderSchema[] = {
    R"(CREATE TABLE jobs (id text NOT NULL PRIMARY KEY, queue text NOT NULL DEFAULT 'default',
       task_name text NOT NULL, payload bytea NOT NULL, status integer NOT NULL DEFAULT 0,
       priority integer NOT NULL DEFAULT 0, created_at bigint NOT NULL, scheduled_at bigint NOT NULL,
       started_at bigint, completed_at bigint, retry_count integer NOT NULL DEFAULT 0,
       max_retries integer NOT NULL DEFAULT 3, result bytea, error text,
       timeout_ms bigint NOT NULL DEFAULT 300000, unique_key text, progress integer, metadata text))",
    R"(CREATE TABLE job_dependencies (id text NOT NULL PRIMARY KEY, job_id text NOT NULL,
       depends_on_job_id text NOT NULL))",
    R"(CREATE TABLE dead_letter (id text NOT NULL PRIMARY KEY, original_job_id text NOT NULL,
       queue text NOT NULL, task_name text NOT NULL, payload bytea NOT NULL, error text,
       retry_count integer NOT NULL, failed_at bigint NOT NULL, metadata text))",
    R"(CREATE TABLE workers (worker_id text NOT NULL PRIMARY KEY, last_heartbeat bigint NOT NULL,
       queues text NOT NULL DEFAULT 'default', status text NOT NULL DEFAULT 'active'))",
    R"(CREATE TABLE topic_subscriptions (topic text NOT NULL, subscription_name text NOT NULL,
       task_name text NOT NULL, queue text NOT NULL DEFAULT 'default', active boolean NOT NULL DEFAULT TRUE,
       durable boolean NOT NULL DEFAULT TRUE, owner_worker_id text, created_at bigint NOT NULL,
       PRIMARY KEY (topic, subscription_name)))",
    R"(CREATE TABLE job_payloads (job_id text NOT NULL PRIMARY KEY, payload bytea))",
    R"(CREATE TABLE periodic_tasks (name text NOT NULL PRIMARY KEY, task_name text NOT NULL,
       cron_expr text NOT NULL, args bytea, kwargs bytea, queue text NOT NULL DEFAULT 'default',
       enabled boolean NOT NULL DEFAULT TRUE, last_run bigint, next_run bigint NOT NULL))",
    R"(INSERT INTO jobs (id, task_name, payload, status, created_at, scheduled_at) VALUES
       ('pending-with-dep', 't', '', 0, 1, 1), ('pending-alone', 't', '', 0, 1, 1),
       ('running-with-dep', 't', '', 1, 1, 1), ('complete-with-dep', 't', '', 2, 1, 1),
       ('pending-behind-pending', 't', '', 0, 1, 1))",
    R"(INSERT INTO job_dependencies VALUES ('d1', 'pending-with-dep', 'x'), ('d2', 'running-with-dep', 'x'),
       ('d3', 'complete-with-dep', 'x'), ('d4', 'pending-with-dep', 'y'),
       ('d5', 'pending-behind-pending', 'pending-alone'))",
    R"(INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, retry_count, failed_at)
       VALUES ('dl', 'gone', 'q', 't', '', 3, 1))",
    R"(INSERT INTO workers (worker_id, last_heartbeat) VALUES ('w', 1))",
    R"(INSERT INTO topic_subscriptions (topic, subscription_name, task_name, created_at) VALUES ('tp', 's', 't', 1))",
    R"(INSERT INTO job_payloads VALUES ('pending-alone', ''))",
    R"(INSERT INTO periodic_tasks (name, task_name, cron_expr, next_run) VALUES ('nightly', 't', '@daily', 5))",
};

// The fixture holds no state: the parameter only picks the dialect, and the test body opens the
// database itself, so the same statements and expected rows have to suit both dialects.
class MigrationsUpgrade : public ::testing::TestWithParam<SqlDialect> {};

// The lambda supplies each instance's name suffix, which GoogleTest requires to be unique.
// Whatever is not Sqlite is called Postgres, so a third dialect needs a branch of its own here.
INSTANTIATE_TEST_SUITE_P(Dialects, MigrationsUpgrade, ::testing::Values(SqlDialect::Sqlite, SqlDialect::Postgres),
                         [](const auto& info) { return info.param == SqlDialect::Sqlite ? "Sqlite" : "Postgres"; });

TEST_P(MigrationsUpgrade, OlderTablesGainTheirColumnsWithDefaultsAndPendingJobsTheirDependencyFlag) {
  DROVEK_REQUIRE_SQL_DATABASE(db, GetParam());
  // Order matters: the tables come before the rows put into them. A failed statement ends the test
  // at once, as the later ones build on it, and the message shows its SQL.
  for (const char* sql : kOlderSchema) ASSERT_TRUE(db.exec(sql).ok()) << sql;

  // Runs against tables that already hold rows, so a column added as NOT NULL needs a default or a
  // backfill to get through.
  auto applied = testing::migrate_core(db);
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  // The older schema has no record of earlier migrations, so the whole core list must be reported
  // as applied. A migration that creates one of these tables therefore has to accept finding it
  // there.
  EXPECT_EQ(applied->size(), migrations::core_migrations().size());

  struct Expectation {
    std::string query;
    // Cells are compared as text, with SQL null written as NULL, and row order counts. Only the
    // jobs listing returns several rows, hence its ORDER BY.
    Rows rows;
  };
  // Traced from the inserted rows: pending-with-dep has d1 and d4, naming x and y, which are no
  // jobs here, so its flag is 1 but its count 0. pending-behind-pending has d5, naming
  // pending-alone, still at status 0, so it gets 1 and 1. The CASE turns the flag into 1 or 0,
  // whichever way a dialect stores booleans. In dead_letter, retry_count 3 is the inserted value,
  // while max_retries 3 and timeout_ms 300000 are filled in by the upgrade.
  const Expectation expectations[] = {
      // Only pending jobs are worth the flags; others keep the default. A
      // dependency in neither table (x, y) holds nothing back.
      {"SELECT id, CASE WHEN has_deps THEN 1 ELSE 0 END, awaiting_deps FROM jobs ORDER BY id",
       {{"complete-with-dep", "0", "0"},
        {"pending-alone", "0", "0"},
        {"pending-behind-pending", "1", "1"},
        {"pending-with-dep", "1", "0"},
        {"running-with-dep", "0", "0"}}},
      {"SELECT cancel_requested, expires_at, notes, namespace, topic, subscription_name, debounce_key FROM jobs "
       "WHERE id = 'pending-alone'",
       {{"0", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL"}}},
      {"SELECT retry_count, priority, max_retries, timeout_ms, result_ttl_ms, namespace, dlq_retry_count, topic "
       "FROM dead_letter",
       {{"3", "0", "3", "300000", "NULL", "NULL", "0", "NULL"}}},
      {"SELECT queues, threads, hostname, sdk, sdk_version FROM workers", {{"default", "0", "NULL", "NULL", "NULL"}}},
      {"SELECT mode, cursor, priority, timeout_ms FROM topic_subscriptions", {{"fanout", "NULL", "NULL", "NULL"}}},
      {"SELECT COUNT(*) FROM job_dependencies", {{"5"}}},
      // A schedule of an earlier store names no namespace, and none is
      // recorded for it.
      {"SELECT name, timezone, namespace, namespace_recorded FROM periodic_tasks",
       {{"nightly", "NULL", "NULL", "NULL"}}},
  };
  for (const auto& expected : expectations) {
    auto rows = db.rows(expected.query);
    // A failed query stops the test because its rows are dereferenced next; a mere mismatch does
    // not, so one run reports every table that differs.
    ASSERT_TRUE(rows.ok()) << expected.query << ": " << rows.error().to_string();
    EXPECT_EQ(*rows, expected.rows) << expected.query;
  }
  // Selecting from a missing table is an error in both dialects, which avoids a catalog query for
  // each. The table was given a row beforehand, so this also covers dropping it when it is not
  // empty.
  EXPECT_FALSE(db.exec("SELECT * FROM job_payloads").ok()) << "the legacy payload table should be gone";
}

}  // namespace
}  // namespace drovek
