#include "core/storage/sqlite/migrations.hpp"

#include <unordered_set>

#include "core/log.hpp"
#include "core/storage/migrations/migration.hpp"
#include "core/storage/migrations/migrations_table.hpp"
#include "core/time.hpp"

namespace drovek::migrations {

namespace {

constexpr std::string_view kLogTarget = "drovek::storage::migrations::sqlite";

Result<std::unordered_set<std::string>> applied_versions(sqlite::Connection& connection,
                                                         std::string_view table_name) {
  std::unordered_set<std::string> versions;
  DROVEK_TRY(connection.query({migrations_table_select_sql(table_name, SqlDialect::Sqlite), {}},
                              [&](const sql::Row& row) -> Status {
                                versions.insert(row.text(0));
                                return {};
                              }));
  return versions;
}

// The caller reports the error that made it roll back; a failed rollback is
// only worth a log line, since the connection drops the transaction anyway
// when it closes.
void roll_back(sqlite::Connection& connection, std::string_view migration) {
  if (sqlite3_get_autocommit(connection.raw()) != 0) return;
  auto status = connection.exec("ROLLBACK");
  if (!status.ok()) {
    log::error(kLogTarget, "rollback of migration {} failed: {}", migration, status.error().to_string());
  }
}

// The body of the migration's transaction; false when another process
// recorded the migration first.
Result<bool> apply_in_transaction(sqlite::Connection& connection, const Migration& migration, SqlDialect dialect,
                                  std::string_view table_name) {
  DROVEK_TRY_ASSIGN(auto versions, applied_versions(connection, table_name));
  if (versions.count(std::string(migration.name())) > 0) return false;
  for (const MigrationStatement& statement : migration.up(dialect)) {
    DROVEK_TRY(execute_migration_sql_sqlite(connection, statement.sql, statement.tolerate_duplicate_column));
  }
  DROVEK_TRY(execute_migration_sql_sqlite(
      connection, migrations_table_insert_sql(table_name, migration.name(), now_ms(), dialect), false));
  return true;
}

}  // namespace

Status execute_migration_sql_sqlite(sqlite::Connection& connection, std::string_view sql,
                                    bool tolerate_duplicate_column) {
  auto status = connection.exec(sql);
  if (status.ok()) return status;
  // SQLite cannot say ADD COLUMN IF NOT EXISTS; the column being there
  // already is what such a statement wanted.
  if (tolerate_duplicate_column && status.error().detail().find("duplicate column") != std::string::npos) {
    return {};
  }
  return status;
}

Result<bool> apply_migration_sqlite(sqlite::Connection& connection, const Migration& migration, SqlDialect dialect,
                                    std::string_view table_name) {
  // IMMEDIATE takes the write lock before the pending check, so a second
  // process waits (busy timeout) and then sees the first one's row.
  DROVEK_TRY(connection.exec("BEGIN IMMEDIATE"));
  auto applied = apply_in_transaction(connection, migration, dialect, table_name);
  if (!applied.ok()) {
    roll_back(connection, migration.name());
    return applied;
  }
  auto commit = connection.exec("COMMIT");
  if (!commit.ok()) {
    // A failed COMMIT (busy, for one) leaves the transaction open.
    roll_back(connection, migration.name());
    return std::move(commit).error();
  }
  return applied;
}

Result<std::vector<std::string>> run_migrations_sqlite(sqlite::Connection& connection, std::string_view table_name,
                                                       const MigrationList& migrations) {
  DROVEK_TRY(
      execute_migration_sql_sqlite(connection, migrations_table_create_sql(table_name, SqlDialect::Sqlite), false));
  DROVEK_TRY_ASSIGN(auto versions, applied_versions(connection, table_name));
  DROVEK_TRY_ASSIGN(auto ordered, ordered_migrations(migrations));

  std::vector<std::string> applied;
  for (const Migration* migration : ordered) {
    if (versions.count(std::string(migration->name())) > 0) continue;
    DROVEK_TRY_ASSIGN(bool applied_here, apply_migration_sqlite(connection, *migration, SqlDialect::Sqlite, table_name));
    if (applied_here) applied.emplace_back(migration->name());
  }
  return applied;
}

Result<std::vector<std::string>> migrate_sqlite(sqlite::Connection& connection) {
  connection.wait_for_other_writers();
  return run_migrations_sqlite(connection, kCoreMigrationsTable, core_migrations());
}

Result<bool> is_migrated_sqlite(sqlite::Connection& connection) {
  DROVEK_TRY_ASSIGN(auto count,
                    connection.query_one<std::int64_t>(
                        {"SELECT COUNT(*) AS count FROM sqlite_master WHERE type = 'table' AND name = "
                         "'schema_migrations'",
                         {}},
                        [](const sql::Row& row) { return row.int64(0); }));
  return count.value_or(0) > 0;
}

}  // namespace drovek::migrations
