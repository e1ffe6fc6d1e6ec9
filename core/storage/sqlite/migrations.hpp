#pragma once
// The SQLite migration runner and the queue's own schema on it.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/storage/migrations/runner.hpp"
#include "core/storage/sqlite/connection.hpp"

namespace drovek::migrations {

// Applies the pending core migrations and returns the names applied by this
// call, in order (empty when the schema was current). Safe while other
// processes migrate the same file: the connection is made to wait for other
// writers, so they wait for each other's migrations instead of failing.
Result<std::vector<std::string>> migrate_sqlite(sqlite::Connection& connection);

// Whether the migrations table exists: a catalog read, never DDL.
Result<bool> is_migrated_sqlite(sqlite::Connection& connection);

// Returns the names this call applied, in the order applied. The connection
// must not be inside a transaction. A failure ends the run: the migrations
// committed before it stay applied, the failing one leaves no trace and
// later ones are not attempted. Each migration's transaction takes the
// write lock before it checks that the migration is still pending, so of
// several processes exactly one applies it.
Result<std::vector<std::string>> run_migrations_sqlite(sqlite::Connection& connection, std::string_view table_name,
                                                       const MigrationList& migrations);

// Apply one migration and record it in one transaction. False when the
// migration was found already recorded once the lock was held.
Result<bool> apply_migration_sqlite(sqlite::Connection& connection, const Migration& migration, SqlDialect dialect,
                                    std::string_view table_name);

Status execute_migration_sql_sqlite(sqlite::Connection& connection, std::string_view sql,
                                    bool tolerate_duplicate_column);

}  // namespace drovek::migrations
