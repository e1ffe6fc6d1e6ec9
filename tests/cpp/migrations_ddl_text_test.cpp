// The exact DDL text each dialect receives: other tools and older releases
// read the same schema, so the shape of the statements is part of the
// contract, not only their effect.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/storage/migrations/migration.hpp"

namespace drovek {
namespace {

using migrations::MigrationStatement;

// Looks the migration up by its exact name in the core list and renders its statements for the
// given dialect. An unknown name gives an empty list, so a caller has to check the size before it
// indexes into the result.
std::vector<MigrationStatement> up_of(std::string_view name, SqlDialect dialect) {
  for (const auto* migration : migrations::core_migrations()) {
    if (migration->name() == name) return migration->up(dialect);
  }
  // ADD_FAILURE marks the test as failed but lets it run on. It also compiles here, in a function
  // that returns a value, where an ASSERT macro would not, since that one returns nothing.
  ADD_FAILURE() << "no migration " << name;
  return {};
}

// Compares single statements, picked by position, with their full text. Moving a statement within
// its migration therefore fails here just as a change of wording does.
TEST(MigrationsDdlText, StatementsRenderAsEachDialectExpects) {
  constexpr auto Sqlite = SqlDialect::Sqlite;
  constexpr auto Postgres = SqlDialect::Postgres;
  // The index counts from zero in the list that up() returns for that dialect. The text is
  // compared as a whole, spaces included.
  struct Case {
    const char* migration;
    SqlDialect dialect;
    std::size_t index;
    const char* sql;
  };
  // The sums for 0001_initial follow its layout: 17 statements, then 36 added columns, then
  // indexes and clean-up. So 17 + 10 is the eleventh added column, 17 + 36 = 53 the first index,
  // and 17 + 36 + 27 = 80 the last of its 81 statements. A table or column added to that migration
  // shifts the later positions. 0004_postgres_tuning and 0014_claim_ready_indexes appear for
  // PostgreSQL alone because they render to nothing on SQLite.
  const Case cases[] = {
      {"0001_initial", Sqlite, 11,
       R"(CREATE TABLE IF NOT EXISTS "queue_state" ( "queue_name" text NOT NULL PRIMARY KEY, "paused" boolean NOT NULL DEFAULT FALSE, "paused_at" integer ))"},
      {"0001_initial", Postgres, 11,
       R"(CREATE TABLE IF NOT EXISTS "queue_state" ( "queue_name" text NOT NULL PRIMARY KEY, "paused" bool NOT NULL DEFAULT FALSE, "paused_at" bigint ))"},
      {"0001_initial", Postgres, 9,
       R"(CREATE TABLE IF NOT EXISTS "circuit_breakers" ( "task_name" text NOT NULL PRIMARY KEY, "state" integer NOT NULL DEFAULT 0, "failure_count" integer NOT NULL DEFAULT 0, "last_failure_at" bigint, "opened_at" bigint, "half_open_at" bigint, "threshold" integer NOT NULL DEFAULT 5, "window_ms" bigint NOT NULL DEFAULT 60000, "cooldown_ms" bigint NOT NULL DEFAULT 300000, "half_open_max_probes" integer NOT NULL DEFAULT 5, "half_open_success_rate" double precision NOT NULL DEFAULT 0.8, "half_open_probe_count" integer NOT NULL DEFAULT 0, "half_open_success_count" integer NOT NULL DEFAULT 0, "half_open_failure_count" integer NOT NULL DEFAULT 0 ))"},
      {"0001_initial", Sqlite, 16,
       R"(CREATE TABLE IF NOT EXISTS "topic_subscriptions" ( "topic" text NOT NULL, "subscription_name" text NOT NULL, "task_name" text NOT NULL, "queue" text NOT NULL DEFAULT 'default', "active" boolean NOT NULL DEFAULT TRUE, "durable" boolean NOT NULL DEFAULT TRUE, "owner_worker_id" text, "created_at" integer NOT NULL, "priority" integer, "max_retries" integer, "timeout_ms" integer, PRIMARY KEY ("topic", "subscription_name") ))"},
      {"0001_initial", Postgres, 17 + 10, R"(ALTER TABLE "workers" ADD COLUMN IF NOT EXISTS "threads" integer NOT NULL DEFAULT 0)"},
      {"0001_initial", Sqlite, 17 + 27, R"(ALTER TABLE "jobs" ADD COLUMN "has_deps" boolean NOT NULL DEFAULT FALSE)"},
      {"0001_initial", Sqlite, 17 + 36,
       R"(CREATE INDEX IF NOT EXISTS "idx_jobs_dequeue" ON "jobs" ("queue", "status", "priority" DESC, "scheduled_at"))"},
      {"0001_initial", Postgres, 17 + 36 + 2,
       R"(CREATE UNIQUE INDEX IF NOT EXISTS "idx_jobs_unique_key" ON "jobs" ("unique_key") WHERE "unique_key" IS NOT NULL AND "status" IN (0, 1))"},
      {"0001_initial", Sqlite, 17 + 36 + 26,
       R"(UPDATE "jobs" SET "has_deps" = "id" IN (SELECT "job_id" FROM "job_dependencies") WHERE "status" = 0 AND "has_deps" <> ("id" IN (SELECT "job_id" FROM "job_dependencies")))"},
      {"0001_initial", Postgres, 17 + 36 + 27, R"(DROP TABLE IF EXISTS "job_payloads")"},
      {"0003_retention_indexes", Sqlite, 1,
       R"(CREATE INDEX IF NOT EXISTS "idx_dead_letter_ttl" ON "dead_letter" ("failed_at") WHERE "result_ttl_ms" IS NOT NULL)"},
      {"0004_postgres_tuning", Postgres, 0, "ALTER TABLE jobs SET (fillfactor = 85)"},
      {"0004_postgres_tuning", Postgres, 7,
       "ALTER TABLE job_errors SET (autovacuum_vacuum_scale_factor = 0.02, autovacuum_vacuum_threshold = 1000, "
       "autovacuum_analyze_scale_factor = 0.02)"},
      {"0005_topic_messages", Sqlite, 3,
       R"(ALTER TABLE "topic_subscriptions" ADD COLUMN "mode" text NOT NULL DEFAULT 'fanout')"},
      {"0005_topic_messages", Postgres, 3,
       R"(ALTER TABLE "topic_subscriptions" ADD COLUMN IF NOT EXISTS "mode" text NOT NULL DEFAULT 'fanout')"},
      {"0006_topics", Postgres, 0,
       R"(CREATE TABLE IF NOT EXISTS "topics" ( "name" text NOT NULL PRIMARY KEY, "mode" text NOT NULL DEFAULT 'log', "retention_ms" bigint, "created_at" bigint NOT NULL ))"},
      {"0007_topic_deliveries", Sqlite, 0,
       R"(CREATE TABLE IF NOT EXISTS "topic_deliveries" ( "topic" text NOT NULL, "subscription_name" text NOT NULL, "message_id" text NOT NULL, "acked" boolean NOT NULL DEFAULT FALSE, "attempts" integer NOT NULL DEFAULT 0, "lease_expires_at" integer NOT NULL DEFAULT 0, "delivered_at" integer NOT NULL DEFAULT 0, PRIMARY KEY ("topic", "subscription_name", "message_id") ))"},
      {"0010_debounce", Postgres, 1,
       R"(CREATE INDEX IF NOT EXISTS "idx_jobs_debounce_key" ON "jobs" ("namespace", "debounce_key") WHERE "debounce_key" IS NOT NULL AND "status" = 0)"},
      {"0011_claim_order_index", Sqlite, 0, R"(DROP INDEX IF EXISTS "idx_jobs_dequeue")"},
      {"0011_claim_order_index", Postgres, 1,
       R"(CREATE INDEX IF NOT EXISTS "idx_jobs_dequeue" ON "jobs" ("queue", "status", "priority" DESC, "scheduled_at", "id"))"},
      {"0014_claim_ready_indexes", Postgres, 0,
       R"(CREATE INDEX IF NOT EXISTS "idx_jobs_claim_ready" ON "jobs" ("queue", "priority" DESC, "scheduled_at", "id") WHERE "status" = 0 AND "awaiting_deps" = 0 AND "namespace" IS NULL)"},
      {"0014_claim_ready_indexes", Postgres, 1,
       R"(CREATE INDEX IF NOT EXISTS "idx_jobs_claim_ready_namespace" ON "jobs" ("namespace", "queue", "priority" DESC, "scheduled_at", "id") WHERE "status" = 0 AND "awaiting_deps" = 0 AND "namespace" IS NOT NULL)"},
      {"0015_periodic_next_run_index", Sqlite, 0,
       R"(CREATE INDEX IF NOT EXISTS "idx_periodic_tasks_next_run" ON "periodic_tasks" ("enabled", "next_run"))"},
      {"0017_periodic_namespace", Postgres, 0,
       R"(ALTER TABLE "periodic_tasks" ADD COLUMN IF NOT EXISTS "namespace" text)"},
      {"0017_periodic_namespace", Sqlite, 2,
       R"(CREATE INDEX IF NOT EXISTS "idx_periodic_tasks_next_run" ON "periodic_tasks" ("enabled", "next_run") WHERE "namespace" IS NULL)"},
      {"0017_periodic_namespace", Postgres, 3,
       R"(CREATE INDEX IF NOT EXISTS "idx_periodic_tasks_next_run_namespace" ON "periodic_tasks" ("namespace", "enabled", "next_run") WHERE "namespace" IS NOT NULL)"},
      {"0018_periodic_namespace_recorded", Postgres, 0,
       R"(ALTER TABLE "periodic_tasks" ADD COLUMN IF NOT EXISTS "namespace_recorded" bool)"},
      {"0018_periodic_namespace_recorded", Sqlite, 1,
       R"(UPDATE "periodic_tasks" SET "namespace_recorded" = TRUE WHERE "namespace" IS NOT NULL)"},
      {"0018_periodic_namespace_recorded", Postgres, 2,
       R"(CREATE INDEX IF NOT EXISTS "idx_periodic_tasks_next_run_unrecorded" ON "periodic_tasks" ("enabled", "next_run") WHERE "namespace_recorded" IS NULL)"},
  };
  // The list is rendered afresh for each row, so rows can stand in whatever order and name a
  // migration repeatedly.
  for (const Case& c : cases) {
    auto statements = up_of(c.migration, c.dialect);
    // This has to be an ASSERT: going on with an index past the end would read outside the vector.
    // It also stops the test when up_of found no such migration, as no index is below a size of 0.
    ASSERT_LT(c.index, statements.size()) << c.migration;
    // A plain EXPECT, so one changed statement does not hide differences in the rows after it.
    EXPECT_EQ(statements[c.index].sql, c.sql) << c.migration << " #" << c.index;
  }
}

// Ties the tolerance for an existing column to the statement text, in both directions, and pins
// the number of statements per dialect. The counts differ in three rows: 0004 with 0 and 8, 0014
// with 0 and 2, and 0016 with 1 and 2.
TEST(MigrationsDdlText, OnlyAddedColumnsTolerateDuplicatesAndOnlyPostgresOnlyMigrationsDifferInCount) {
  // The tolerant count is expected of the SQLite list and of the PostgreSQL list separately, not
  // of their sum. For 0016_claim_token it is 1 of 1 statement on SQLite and 1 of 2 on PostgreSQL.
  struct Case {
    const char* migration;
    std::size_t sqlite_count;
    std::size_t postgres_count;
    std::size_t tolerant;
  };
  // A new statement in one of these migrations changes its counts here, and a new ADD COLUMN
  // raises the last number as well.
  const Case cases[] = {
      {"0001_initial", 81, 81, 36},     {"0002_scaling_indexes", 2, 2, 0},         {"0003_retention_indexes", 4, 4, 0},
      {"0004_postgres_tuning", 0, 8, 0}, {"0005_topic_messages", 5, 5, 2},        {"0006_topics", 1, 1, 0},
      {"0007_topic_deliveries", 2, 2, 0}, {"0008_observability_namespace", 4, 4, 2}, {"0009_worker_sdk", 2, 2, 2},
      {"0010_debounce", 2, 2, 1},         {"0011_claim_order_index", 2, 2, 0}, {"0014_claim_ready_indexes", 0, 2, 0},
      {"0015_periodic_next_run_index", 1, 1, 0}, {"0016_claim_token", 1, 2, 1}, {"0017_periodic_namespace", 4, 4, 1},
      {"0018_periodic_namespace_recorded", 3, 3, 1},
  };
  for (const Case& c : cases) {
    auto sqlite = up_of(c.migration, SqlDialect::Sqlite);
    auto postgres = up_of(c.migration, SqlDialect::Postgres);
    // The two sizes are checked without stopping, so one run reports the mismatches of several
    // migrations together.
    EXPECT_EQ(sqlite.size(), c.sqlite_count) << c.migration;
    EXPECT_EQ(postgres.size(), c.postgres_count) << c.migration;
    // Iterating over pointers avoids copying the two vectors into the braced list.
    for (const auto* list : {&sqlite, &postgres}) {
      for (const auto& statement : *list) {
        // SQLite has no IF NOT EXISTS for added columns, while the PostgreSQL text carries it
        // right after ADD COLUMN. The search text ends before that point, so it finds both forms.
        const bool is_add_column = statement.sql.find(" ADD COLUMN ") != std::string::npos;
        // Equality catches both mistakes: an added column that would fail when it is already
        // there, and another kind of statement whose duplicate-column error would be swallowed.
        EXPECT_EQ(statement.tolerate_duplicate_column, is_add_column) << statement.sql;
      }
      // count_if returns a signed number, hence the cast of the expected count; comparing signed
      // with unsigned would draw a compiler warning.
      EXPECT_EQ(std::count_if(list->begin(), list->end(), [](const auto& s) { return s.tolerate_duplicate_column; }),
                static_cast<std::ptrdiff_t>(c.tolerant))
          << c.migration;
    }
  }
}

}  // namespace
}  // namespace drovek
