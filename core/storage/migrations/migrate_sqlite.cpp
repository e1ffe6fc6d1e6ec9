/*
 * Brings a SQLite database up to the core schema through the migration runner, and answers from
 * the catalog whether the migrations table exists.
 */
#include "core/storage/migrations/migrate.hpp"

#include "core/storage/migrations/migration.hpp"
#include "core/storage/migrations/runner.hpp"

namespace drovek::migrations {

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
                        [](const sqlite::Row& row) { return row.int64(0); }));
  // True says only that the table exists, not that every migration is recorded in it; a missing
  // result counts as zero.
  return count.value_or(0) > 0;
}

}  // namespace drovek::migrations
