#pragma once
// The PostgreSQL migration runner and the queue's own schema on it.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/storage/migrations/runner.hpp"
#include "core/storage/postgres/connection.hpp"

namespace drovek::migrations {

// Applies the pending core migrations inside `schema`, which is created when
// missing, and returns the names applied by this call, in order. Leaves the
// connection's search path on `schema`. Safe while other sessions migrate
// the same schema; a schema with nothing pending is left without taking
// its migration lock.
Result<std::vector<std::string>> migrate_postgres(postgres::Connection& connection, const std::string& schema);

// Whether the migrations table exists in the schema the search path
// selects: a catalog read, never DDL.
Result<bool> is_migrated_postgres(postgres::Connection& connection);

// As the SQLite runner; each migration's transaction takes the schema's
// migration lock before it checks that the migration is still pending.
// When every migration is recorded already, no lock is taken.
Result<std::vector<std::string>> run_migrations_postgres(postgres::Connection& connection,
                                                         std::string_view table_name,
                                                         const MigrationList& migrations);
Result<bool> apply_migration_postgres(postgres::Connection& connection, const Migration& migration,
                                      SqlDialect dialect, std::string_view table_name);

// CREATE SCHEMA IF NOT EXISTS under the schema's migration lock: two
// sessions creating one schema at once would otherwise collide in the
// catalog.
Status create_schema_postgres(postgres::Connection& connection, std::string_view schema);

}  // namespace drovek::migrations
