#pragma once
// What the SQL backends call to bring the queue's schema up to date and to
// ask whether it has been applied.
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/postgres/connection.hpp"
#include "core/storage/sqlite/connection.hpp"

namespace drovek::migrations {

// The table in which the queue's own schema records its migrations.
inline constexpr const char* kCoreMigrationsTable = "schema_migrations";

// Applies the pending core migrations and returns the names applied by this
// call, in order (empty when the schema was current). Safe while other
// processes migrate the same file: the connection is made to wait for other
// writers, so they wait for each other's migrations instead of failing.
Result<std::vector<std::string>> migrate_sqlite(sqlite::Connection& connection);

// As above inside `schema`, which is created when missing. Leaves the
// connection's search path on `schema`. Safe while other sessions migrate
// the same schema.
Result<std::vector<std::string>> migrate_postgres(postgres::Connection& connection, const std::string& schema);

// Whether the migrations table exists: a catalog read, never DDL. On
// PostgreSQL the schema asked about is the one the search path selects.
Result<bool> is_migrated_sqlite(sqlite::Connection& connection);
Result<bool> is_migrated_postgres(postgres::Connection& connection);

}  // namespace drovek::migrations
