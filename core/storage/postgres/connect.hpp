#pragma once
// Opening a PostgreSQL backend and bringing its schema up to date.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/storage/migration_report.hpp"
#include "core/storage/postgres/backend.hpp"
#include "core/storage/postgres/pool.hpp"

namespace drovek {

// Checks the schema name (before anything touches the network), builds the
// pool of `pool_size` connections for `db_url` and migrates when asked; a
// failed migration closes the pool and is returned.
Result<PostgresBackend> postgres_connect_backend(const std::string& db_url, std::uint32_t pool_size,
                                                 const std::string& schema, bool auto_migrate,
                                                 postgres::PoolOptions options = {});

// A connection whose search path is the backend's schema.
Result<postgres::Pool::Lease> postgres_get_connection(const PostgresBackend& backend);

// The name in double quotes, each double quote inside it doubled.
std::string postgres_quote_identifier(std::string_view name);

// Whether the schema holds the migrations table: a catalog read, never DDL.
Result<bool> postgres_is_migrated(const PostgresBackend& backend);

// Creates the schema when missing, applies the pending migrations, then
// archives every finished job still left in the live table.
Result<MigrationReport> postgres_migrate(const PostgresBackend& backend);

}  // namespace drovek
