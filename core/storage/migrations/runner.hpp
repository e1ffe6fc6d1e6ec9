#pragma once
// Applies the migrations that a database has not recorded yet, in name
// order, each in its own transaction together with its row in the
// migrations table. The runners know nothing of the core schema: the
// workflow stores call them with their own table and list.
//
// Several processes may migrate one database at the same moment. Each
// migration's transaction first takes the database's write lock (SQLite) or
// the schema's migration lock (PostgreSQL) and only then checks whether the
// migration is still pending, so exactly one process applies it and the
// others skip it.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/storage/migrations/migration.hpp"
#include "core/storage/postgres/connection.hpp"
#include "core/storage/sqlite/connection.hpp"

namespace drovek::migrations {

// The list sorted by name, byte by byte, keeping the order of equal names;
// a name given twice is a config error naming it.
Result<MigrationList> ordered_migrations(const MigrationList& migrations);

// Both return the names this call applied, in the order applied. The
// connection must not be inside a transaction. A failure ends the run: the
// migrations committed before it stay applied, the failing one leaves no
// trace and later ones are not attempted.
Result<std::vector<std::string>> run_migrations_sqlite(sqlite::Connection& connection, std::string_view table_name,
                                                       const MigrationList& migrations);
Result<std::vector<std::string>> run_migrations_postgres(postgres::Connection& connection,
                                                         std::string_view table_name,
                                                         const MigrationList& migrations);

// Apply one migration and record it in one transaction. False when the
// migration was found already recorded once the lock was held.
Result<bool> apply_migration_sqlite(sqlite::Connection& connection, const Migration& migration, SqlDialect dialect,
                                    std::string_view table_name);
Result<bool> apply_migration_postgres(postgres::Connection& connection, const Migration& migration,
                                      SqlDialect dialect, std::string_view table_name);

Status execute_migration_sql_sqlite(sqlite::Connection& connection, std::string_view sql,
                                    bool tolerate_duplicate_column);

// CREATE SCHEMA IF NOT EXISTS under the schema's migration lock: two
// sessions creating one schema at once would otherwise collide in the
// catalog.
Status create_schema_postgres(postgres::Connection& connection, std::string_view schema);

}  // namespace drovek::migrations
