#include "core/storage/postgres/migrations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "core/log.hpp"
#include "core/storage/migrations/migration.hpp"
#include "core/storage/migrations/migrations_table.hpp"
#include "core/storage/migrations/schema_builder.hpp"
#include "core/time.hpp"

namespace drovek::migrations {

namespace {

constexpr std::string_view kLogTarget = "drovek::storage::migrations::postgres";

// First key of the advisory lock, so it cannot meet locks taken by others
// with the one-key form; the second key is the schema's name.
constexpr int kMigrationLockClass = 0x6d696772;

// Concurrent CREATE … IF NOT EXISTS of one object can still fail on the
// catalog's unique indexes, and the pending check must not race the insert
// of another session; one lock per schema, released with the transaction,
// serialises migrating sessions. Without a name the lock is that of the
// schema the search path selects, which inside the runner is the one being
// migrated.
Status lock_schema(postgres::Connection& connection, std::optional<std::string_view> schema) {
  if (!schema) {
    return connection.exec(fmt::format("SELECT pg_advisory_xact_lock({}, hashtext(coalesce(current_schema(), '')))",
                                       kMigrationLockClass));
  }
  auto locked = connection.query(
      {"SELECT pg_advisory_xact_lock($1, hashtext($2))", {std::int32_t{kMigrationLockClass}, std::string(*schema)}});
  if (!locked.ok()) return std::move(locked).error();
  return {};
}

Result<std::unordered_set<std::string>> applied_versions(postgres::Connection& connection,
                                                         std::string_view table_name) {
  DROVEK_TRY_ASSIGN(auto rows, connection.query({migrations_table_select_sql(table_name, SqlDialect::Postgres), {}}));
  std::unordered_set<std::string> versions;
  for (int row = 0; row < rows.rows(); ++row) versions.insert(rows.text(row, 0));
  return versions;
}

// Whether every migration of the list is recorded, read without the lock:
// a session with nothing to migrate then waits for no other session's
// migration. The lock may be held for as long as its holder is stalled (a
// process frozen, or cut off from the server, while it creates the
// workflow tables, say), and every worker would wait that long to open its
// store. A migration's row commits with its DDL, and rows are never
// removed, so a migration read here as recorded is applied.
Result<bool> nothing_pending(postgres::Connection& connection, std::string_view table_name,
                             const MigrationList& migrations) {
  DROVEK_TRY_ASSIGN(auto tables, connection.query({"SELECT COUNT(*) AS count FROM information_schema.tables WHERE "
                                                   "table_schema = current_schema() AND table_name = $1",
                                                   {std::string(table_name)}}));
  if (tables.rows() == 0 || tables.int64(0, 0) == 0) return false;
  DROVEK_TRY_ASSIGN(auto versions, applied_versions(connection, table_name));
  return std::ranges::all_of(
      migrations, [&](const Migration* migration) { return versions.contains(std::string(migration->name())); });
}

void roll_back(postgres::Connection& connection, std::string_view what) {
  if (!connection.in_transaction()) return;
  auto status = connection.exec("ROLLBACK");
  if (!status.ok()) log::error(kLogTarget, "rollback of {} failed: {}", what, status.error().to_string());
}

// Runs `body` in a transaction that holds the schema's migration lock. Its
// lock waits have no bound, whatever the session's: a process that opens
// the store while another migrates it waits for that migration, however
// long its DDL runs, instead of failing to open.
template <class Body>
auto locked_transaction(postgres::Connection& connection, std::string_view what,
                        std::optional<std::string_view> schema, Body&& body) -> decltype(body()) {
  DROVEK_TRY(connection.exec("BEGIN; SET LOCAL lock_timeout = 0"));
  auto locked = lock_schema(connection, schema);
  if (!locked.ok()) {
    roll_back(connection, what);
    return std::move(locked).error();
  }
  auto result = body();
  if (!result.ok()) {
    roll_back(connection, what);
    return result;
  }
  auto commit = connection.exec("COMMIT");
  if (!commit.ok()) {
    roll_back(connection, what);
    return std::move(commit).error();
  }
  return result;
}

}  // namespace

Status create_schema_postgres(postgres::Connection& connection, std::string_view schema) {
  return locked_transaction(connection, "schema creation", schema, [&] {
    return connection.exec("CREATE SCHEMA IF NOT EXISTS " + quote_identifier(schema));
  });
}

Result<bool> apply_migration_postgres(postgres::Connection& connection, const Migration& migration,
                                      SqlDialect dialect, std::string_view table_name) {
  return locked_transaction(connection, migration.name(), std::nullopt, [&]() -> Result<bool> {
    DROVEK_TRY_ASSIGN(auto versions, applied_versions(connection, table_name));
    if (versions.count(std::string(migration.name())) > 0) return false;
    // ADD COLUMN carries IF NOT EXISTS here, so no error is tolerated.
    for (const MigrationStatement& statement : migration.up(dialect)) {
      DROVEK_TRY(connection.exec(statement.sql));
    }
    DROVEK_TRY(connection.exec(migrations_table_insert_sql(table_name, migration.name(), now_ms(), dialect)));
    return true;
  });
}

Result<std::vector<std::string>> run_migrations_postgres(postgres::Connection& connection,
                                                         std::string_view table_name,
                                                         const MigrationList& migrations) {
  DROVEK_TRY_ASSIGN(const bool done, nothing_pending(connection, table_name, migrations));
  if (done) return std::vector<std::string>();
  DROVEK_TRY(locked_transaction(connection, "migrations table", std::nullopt, [&] {
    return connection.exec(migrations_table_create_sql(table_name, SqlDialect::Postgres));
  }));
  DROVEK_TRY_ASSIGN(auto versions, applied_versions(connection, table_name));
  DROVEK_TRY_ASSIGN(auto ordered, ordered_migrations(migrations));

  std::vector<std::string> applied;
  for (const Migration* migration : ordered) {
    if (versions.count(std::string(migration->name())) > 0) continue;
    DROVEK_TRY_ASSIGN(bool applied_here,
                      apply_migration_postgres(connection, *migration, SqlDialect::Postgres, table_name));
    if (applied_here) applied.emplace_back(migration->name());
  }
  return applied;
}

Result<std::vector<std::string>> migrate_postgres(postgres::Connection& connection, const std::string& schema) {
  // The search path may name a schema that does not exist yet; it takes
  // effect once the schema is there.
  DROVEK_TRY(connection.exec("SET search_path TO " + quote_identifier(schema)));
  DROVEK_TRY_ASSIGN(const bool done, nothing_pending(connection, kCoreMigrationsTable, core_migrations()));
  if (done) return std::vector<std::string>();
  DROVEK_TRY(create_schema_postgres(connection, schema));
  return run_migrations_postgres(connection, kCoreMigrationsTable, core_migrations());
}

Result<bool> is_migrated_postgres(postgres::Connection& connection) {
  // current_schema() is null while the search path names a missing schema,
  // so an unmigrated database answers false without creating anything.
  DROVEK_TRY_ASSIGN(auto rows, connection.query({"SELECT COUNT(*) AS count FROM information_schema.tables WHERE "
                                                 "table_schema = current_schema() AND table_name = "
                                                 "'schema_migrations'",
                                                 {}}));
  return rows.rows() > 0 && rows.int64(0, 0) > 0;
}

}  // namespace drovek::migrations
