// The migration runners on real databases of both dialects: which migrations
// run, in which order, and what a failure leaves behind.
#include <gtest/gtest.h>

#include "core/storage/migrations/migration.hpp"
#include "core/storage/postgres/migrations.hpp"
#include "core/storage/schema/statement_writer.hpp"
#include "core/storage/sqlite/migrations.hpp"
#include "support/log_capture.hpp"
#include "support/migrate_database.hpp"

namespace drovek {
namespace {

using migrations::MigrationList;
using migrations::MigrationStatement;
using migrations::StaticMigration;
using testing::SqlTestDatabase;

// Stands in name order, which is also the order of the run. The numbers are padded with zeros so
// that sorting as text gives the numeric order. A new core migration needs its name added at the
// end.
const std::vector<std::string> kCoreNames = {
    "0001_initial",      "0002_scaling_indexes",  "0003_retention_indexes",       "0004_postgres_tuning",
    "0005_topic_messages", "0006_topics",         "0007_topic_deliveries",        "0008_observability_namespace",
    "0009_worker_sdk",   "0010_debounce",         "0011_claim_order_index",       "0012_dependency_wait",
    "0013_worker_instance", "0014_claim_ready_indexes", "0015_periodic_next_run_index", "0016_claim_token",
    "0017_periodic_namespace", "0018_periodic_namespace_recorded",
};

// Sorted by name so that the result can be compared directly with kCoreNames, whatever order the
// rows were stored in.
std::string names_sql() { return R"(SELECT "version" FROM "schema_migrations" ORDER BY "version")"; }

// On PostgreSQL the list is limited to the session's current schema, since the same database can
// hold other schemas with tables of the same names.
std::string tables_sql(SqlDialect dialect) {
  if (dialect == SqlDialect::Sqlite) return "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name";
  return "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() ORDER BY "
         "table_name";
}

// Both orderings give the position of the column in its table, so a comparison covers the order of
// the columns and not just their presence. The table name is pasted into a string literal as it is
// and must hold no single quote.
std::string columns_sql(SqlDialect dialect, const std::string& table) {
  if (dialect == SqlDialect::Sqlite) return "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid";
  return "SELECT column_name FROM information_schema.columns WHERE table_schema = current_schema() AND "
         "table_name = '" + table + "' ORDER BY ordinal_position";
}

// The prefix keeps out the indexes that the databases create by themselves for primary keys, which
// they name differently. In LIKE the underscore stands for one arbitrary character, so the pattern
// asks for names that start with idx and go on.
std::string index_count_sql(SqlDialect dialect) {
  if (dialect == SqlDialect::Sqlite) {
    return "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'";
  }
  return "SELECT COUNT(*) FROM pg_indexes WHERE schemaname = current_schema() AND indexname LIKE 'idx_%'";
}

// Holds no state: a test takes the dialect from GetParam() and sets up its own database with it.
class MigrationsRunner : public ::testing::TestWithParam<SqlDialect> {};

// The lambda supplies the ending of the test names, so a failure shows the dialect instead of the
// parameter's position. GoogleTest accepts letters and digits there, and the names must differ.
INSTANTIATE_TEST_SUITE_P(Dialects, MigrationsRunner, ::testing::Values(SqlDialect::Sqlite, SqlDialect::Postgres),
                         [](const auto& info) { return info.param == SqlDialect::Sqlite ? "Sqlite" : "Postgres"; });

// Takes one database through four states in turn: nothing applied, everything applied, a second
// run with nothing to do, and one record missing. Each part relies on what the part before it left
// behind.
TEST_P(MigrationsRunner, FreshDatabaseGetsTheWholeSchemaOnceAndOnlyMissingMigrationsLater) {
  DROVEK_REQUIRE_SQL_DATABASE(db, GetParam());

  // Asking an unmigrated database must succeed with the answer false; a missing migrations table
  // is no error here.
  auto before = testing::core_is_migrated(db);
  ASSERT_TRUE(before.ok()) << before.error().to_string();
  EXPECT_FALSE(*before);

  auto first = testing::migrate_core(db);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  // The result lists what this very run applied, in the order it was applied, and not what the
  // database holds in total.
  EXPECT_EQ(*first, kCoreNames);
  EXPECT_TRUE(*testing::core_is_migrated(db));

  auto second = testing::migrate_core(db);
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_TRUE(second->empty());
  EXPECT_EQ(*db.column(names_sql()), kCoreNames);

  // The list includes the runner's own schema_migrations table. It has no job_payloads, which
  // 0001_initial drops in its last statement. The underscore sorts before small letters, so
  // job_errors comes before jobs.
  EXPECT_EQ(*db.column(tables_sql(db.dialect())),
            (std::vector<std::string>{"archived_jobs", "circuit_breakers", "dashboard_settings", "dead_letter",
                                      "distributed_locks", "execution_claims", "job_dependencies", "job_errors",
                                      "jobs", "periodic_tasks", "queue_state", "rate_limits", "replay_history",
                                      "schema_migrations", "task_logs", "task_metrics", "topic_deliveries",
                                      "topic_messages", "topic_subscriptions", "topics", "workers"}));
  // Both databases append an added column at the end of the table, so a later migration that
  // extends jobs puts its column after awaiting_deps here.
  EXPECT_EQ(*db.column(columns_sql(db.dialect(), "jobs")),
            (std::vector<std::string>{"id", "queue", "task_name", "payload", "status", "priority", "created_at",
                                      "scheduled_at", "started_at", "completed_at", "retry_count", "max_retries",
                                      "result", "error", "timeout_ms", "unique_key", "progress", "metadata", "notes",
                                      "cancel_requested", "expires_at", "result_ttl_ms", "has_deps", "namespace",
                                      "topic", "subscription_name", "debounce_key", "awaiting_deps"}));
  EXPECT_EQ(db.column(columns_sql(db.dialect(), "workers"))->size(), 15u);
  // PostgreSQL alone has the two partial claim indexes and the index of
  // the claims' owners.
  EXPECT_EQ(db.column(index_count_sql(db.dialect()))->at(0), db.dialect() == SqlDialect::Sqlite ? "41" : "44");

  // A database that lacks only the last record gets only that migration,
  // although its column is already there. Of the schedules stored before
  // it, one naming a namespace is recorded as that namespace's; one naming
  // none stays unrecorded, as nothing tells how it was registered.
  ASSERT_TRUE(db.exec(R"(INSERT INTO "periodic_tasks" ("name", "task_name", "cron_expr", "next_run", "namespace")
                         VALUES ('of-x', 't', '@daily', 5, 'x'), ('of-none', 't', '@daily', 5, NULL))")
                  .ok());
  // Removing the record makes the migration pending again while its column and index stay in
  // place. The rerun succeeds because the duplicate column is tolerated on SQLite and covered by
  // IF NOT EXISTS on PostgreSQL.
  ASSERT_TRUE(
      db.exec(R"(DELETE FROM "schema_migrations" WHERE "version" = '0018_periodic_namespace_recorded')").ok());
  auto third = testing::migrate_core(db);
  ASSERT_TRUE(third.ok()) << third.error().to_string();
  EXPECT_EQ(*third, std::vector<std::string>{"0018_periodic_namespace_recorded"});
  // CASE turns a nullable boolean into the same text on both dialects. The migration's UPDATE
  // touches rows with a namespace, so of-x becomes recorded and of-none keeps its NULL.
  EXPECT_EQ(*db.rows(R"(SELECT "name", CASE WHEN "namespace_recorded" IS NULL THEN 'unrecorded' ELSE 'recorded' END
                        FROM "periodic_tasks" ORDER BY "name")"),
            (SqlTestDatabase::Rows{{"of-none", "unrecorded"}, {"of-x", "recorded"}}));
}

// Test migrations that work alike on both dialects.
std::vector<MigrationStatement> create_a(SqlDialect) { return {{R"(CREATE TABLE "a" ("x" integer))"}}; }
std::vector<MigrationStatement> index_a(SqlDialect) { return {{R"(CREATE INDEX "a_x" ON "a" ("x"))"}}; }
// The first statement succeeds, so table b exists inside the transaction when the second one
// fails. Its absence afterwards shows that the migration was rolled back.
std::vector<MigrationStatement> create_b_then_syntax_error(SqlDialect) {
  return {{R"(CREATE TABLE "b" ("y" integer))"}, {"CREATE TABLEX nonsense"}};
}
// The tolerance covers a duplicate column only, not every ALTER failure.
std::vector<MigrationStatement> create_b_then_alter_missing_table(SqlDialect) {
  // The trailing true is the tolerate_duplicate_column flag. A missing table is a different error,
  // so the migration must fail in spite of it.
  return {{R"(CREATE TABLE "b" ("y" integer))"}, {R"(ALTER TABLE "missing" ADD COLUMN "z" text)", true}};
}
// Written without IF NOT EXISTS on purpose of the retry below: it would fail if a table b had
// survived the broken attempt.
std::vector<MigrationStatement> create_b(SqlDialect) { return {{R"(CREATE TABLE "b" ("y" integer))"}}; }
std::vector<MigrationStatement> create_c(SqlDialect) { return {{R"(CREATE TABLE "c" ("z" integer))"}}; }

// Restricted to the three tables the test migrations can create, so the runner's own table does
// not appear in the result.
std::string test_table_sql(SqlDialect dialect) {
  if (dialect == SqlDialect::Sqlite) {
    return "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('a', 'b', 'c') ORDER BY name";
  }
  return "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() AND table_name "
         "IN ('a', 'b', 'c') ORDER BY table_name";
}

TEST_P(MigrationsRunner, FailingStatementRollsBackItsWholeMigrationAndKeepsEarlierOnes) {
  // The repaired migration has the same name as the broken one, so to the runner it is the one
  // still pending.
  const StaticMigration a{"0001_a", create_a};
  const StaticMigration fixed_b{"0002_b", create_b};
  struct Case {
    StaticMigration::Builder up;
    const char* named_in_error;  // the database's own message names it
  };
  // The database is set up inside the loop because a finished case leaves a and b behind, and both
  // CREATE TABLE statements would fail on a second use.
  for (const Case& c : {Case{create_b_then_syntax_error, "TABLEX"}, Case{create_b_then_alter_missing_table, "missing"}}) {
    DROVEK_REQUIRE_SQL_DATABASE(db, GetParam());
    const StaticMigration broken_b{"0002_b", c.up};

    auto failed = testing::run_migrations(db, "test_migrations", {&a, &broken_b});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), ErrorKind::Storage);
    EXPECT_NE(failed.error().to_string().find(c.named_in_error), std::string::npos) << failed.error().to_string();
    // Table a survives because its migration was committed before the broken one began; the
    // records must tell the same story as the tables.
    EXPECT_EQ(*db.column(test_table_sql(db.dialect())), std::vector<std::string>{"a"});
    EXPECT_EQ(*db.column(R"(SELECT "version" FROM "test_migrations")"), std::vector<std::string>{"0001_a"});

    // The failed migration stays pending and runs in full next time.
    auto retried = testing::run_migrations(db, "test_migrations", {&a, &fixed_b});
    ASSERT_TRUE(retried.ok()) << retried.error().to_string();
    // Just the repaired migration is reported. Running 0001_a again would fail, as its table
    // exists.
    EXPECT_EQ(*retried, std::vector<std::string>{"0002_b"});
  }
}

// The session dies inside the migration, so the rollback fails as well:
// the caller must learn what broke the migration, not that the rollback
// found no connection.
std::vector<MigrationStatement> create_b_then_lose_the_session(SqlDialect) {
  // The second statement makes the session end itself: pg_backend_pid() is the process that serves
  // this very connection.
  return {{R"(CREATE TABLE "b" ("y" integer))"}, {"SELECT pg_terminate_backend(pg_backend_pid())"}};
}

TEST(MigrationsRunnerPostgres, FailedRollbackReturnsTheStatementsOwnErrorAndIsLogged) {
  DROVEK_REQUIRE_SQL_DATABASE(db, SqlDialect::Postgres);
  // Must exist before the migrations run, or the error logged by the failed rollback would be
  // missed.
  const testing::LogCapture capture;
  ASSERT_TRUE(capture.capturing());
  const StaticMigration lost{"0001_lost", create_b_then_lose_the_session};

  auto result = testing::run_migrations(db, "test_migrations", {&lost});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), ErrorKind::Storage);
  // The server's own word on the killed session is the statement's error;
  // libpq reports a missing connection on the rollback after it.
  const std::string error = result.error().to_string();
  EXPECT_NE(error.find("terminating connection due to administrator command (SQLSTATE 57P01)"), std::string::npos)
      << error;
  // Losing the session has to be told apart from an ordinary failing statement, although both have
  // the kind Storage.
  EXPECT_TRUE(result.error().store_unreachable()) << error;
  EXPECT_EQ(error.find("no connection to the server"), std::string::npos) << error;
  std::vector<std::string> logged;
  for (const auto& record : capture.records()) {
    // Filtering by level and target keeps unrelated log lines out of the count below.
    if (record.level == log::Level::Error && record.target.find("migrations") != std::string::npos) {
      logged.push_back(record.message);
    }
  }
  ASSERT_EQ(logged.size(), 1u) << ::testing::PrintToString(logged);
  // rfind with position 0 can match at the very start alone, so this is a test for the prefix.
  EXPECT_EQ(logged[0].rfind("rollback of 0001_lost failed: ", 0), 0u) << logged[0];
  EXPECT_NE(logged[0].find("no connection to the server"), std::string::npos) << logged[0];

  // Nothing of the migration was committed.
  auto other = postgres::Connection::connect(testing::postgres_url());
  // A new connection is needed because the one in db lost its session. It does not run in the
  // test's schema by itself, so the query names that schema instead of using current_schema().
  ASSERT_TRUE(other.ok()) << other.error().to_string();
  auto tables = other->query({"SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = '" +
                                  db.schema() + "' AND table_name IN ('b', 'test_migrations')",
                              {}});
  ASSERT_TRUE(tables.ok()) << tables.error().to_string();
  // Only the migrations table, created before the migration began, is there.
  EXPECT_EQ(tables->int64(0, 0), 1);
}

TEST(MigrationsRunnerPostgres, SchemaNamedWithQuoteCharactersIsCreatedAndMigrated) {
  DROVEK_REQUIRE_POSTGRES(fixture);
  // A single quote would end a string literal and a double quote a quoted identifier, so the name
  // tests both ways of putting it into SQL. With a fixture named f it is f'q"s, written as an
  // identifier "f'q""s".
  const std::string schema = fixture.name() + "'q\"s";
  auto connection = postgres::Connection::connect(fixture.url());
  ASSERT_TRUE(connection.ok()) << connection.error().to_string();

  auto applied = migrations::migrate_postgres(*connection, schema);
  // Dropped before the assertions, because a failed ASSERT leaves the test and would leave the
  // schema behind. IF EXISTS covers a run that failed before creating it. The local string named
  // schema does not hide the namespace, as a name before :: is not looked up among variables.
  const Status dropped = connection->exec("DROP SCHEMA IF EXISTS " + schema::quote_identifier(SqlDialect::Postgres, schema) + " CASCADE");
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  EXPECT_EQ(*applied, kCoreNames);
  EXPECT_TRUE(dropped.ok()) << dropped.error().to_string();
}

// Two different migrations share the name 0002_b. The whole list is refused, so even 0001_a, whose
// name is unique, leaves no table.
TEST_P(MigrationsRunner, DuplicateNamesAreRefusedBeforeAnythingRuns) {
  DROVEK_REQUIRE_SQL_DATABASE(db, GetParam());
  const StaticMigration a{"0001_a", create_a};
  const StaticMigration b{"0002_b", create_b};
  const StaticMigration c{"0002_b", create_c};

  auto result = testing::run_migrations(db, "test_migrations", {&a, &b, &c});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), ErrorKind::Config);
  EXPECT_EQ(result.error().to_string(), "config error: duplicate migration version: 0002_b");
  EXPECT_TRUE(db.column(test_table_sql(db.dialect()))->empty());
  // Reading the result requires the table test_migrations to exist, so the refusal leaves an empty
  // migrations table and no record in it.
  EXPECT_TRUE(db.column(R"(SELECT "version" FROM "test_migrations")")->empty());
}

TEST_P(MigrationsRunner, ShuffledListRunsInNameOrderAndUnknownRecordsAreIgnored) {
  DROVEK_REQUIRE_SQL_DATABASE(db, GetParam());
  // "0010" must not sort before "0002": the index needs the table.
  const StaticMigration a{"0002_a", create_a};
  const StaticMigration index{"0010_a_index", index_a};
  const StaticMigration c{"0003_c", create_c};
  // The migrations table is made by hand, so the runner meets one that already exists and has to
  // work with its records.
  ASSERT_TRUE(db.exec(R"(CREATE TABLE "test_migrations" ("version" text NOT NULL PRIMARY KEY, )"
                      R"("applied_at" bigint NOT NULL))")
                  .ok());
  // 0001_gone matches nothing in the list below, while 0003_c matches a migration that is in it.
  ASSERT_TRUE(db.exec(R"(INSERT INTO "test_migrations" VALUES ('0001_gone', 1), ('0003_c', 1))").ok());

  // Handed over as 0010, 0003, 0002. Sorting gives 0002, 0003, 0010, and the record for 0003_c
  // takes out the middle one.
  auto result = testing::run_migrations(db, "test_migrations", {&index, &c, &a});
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(*result, (std::vector<std::string>{"0002_a", "0010_a_index"}));
  // "0003_c" was recorded, so it did not run.
  EXPECT_EQ(*db.column(test_table_sql(db.dialect())), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace drovek
