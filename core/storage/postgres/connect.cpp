#include "core/storage/postgres/connect.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <limits>

#include "core/storage/postgres/migrations.hpp"
#include "core/storage/schema/statement_writer.hpp"
#include "core/storage/sql_ops/archive.hpp"

namespace drovek {

namespace {

// PostgreSQL's longest identifier, in bytes (NAMEDATALEN - 1). It cuts a
// longer one without a word, so two names alike in their first 63 bytes
// would name one schema, and one queue would read the other's jobs.
constexpr std::size_t kLongestSchemaName = 63;

bool allowed_in_schema_name(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// ASCII letters, digits and underscores only (any byte of a multi-byte
// UTF-8 letter fails too), and no longer than PostgreSQL keeps a name.
Status check_schema_name(const std::string& schema) {
  if (schema.empty()) return CoreError(ErrorKind::Config, "Schema name cannot be empty");
  for (const char c : schema) {
    if (!allowed_in_schema_name(static_cast<unsigned char>(c))) {
      return CoreError(ErrorKind::Config,
                       fmt::format("Invalid schema name '{}': only alphanumeric characters and underscores are "
                                   "allowed",
                                   schema));
    }
  }
  if (schema.size() > kLongestSchemaName) {
    // The name may run to thousands of bytes: its start says which it is.
    return CoreError(ErrorKind::Config,
                     fmt::format("Schema name '{}...' is {} bytes long: PostgreSQL keeps at most {} bytes of a name "
                                 "and would cut it, so it could name another queue's schema",
                                 schema.substr(0, kLongestSchemaName), schema.size(), kLongestSchemaName));
  }
  return {};
}

}  // namespace

Result<PostgresBackend> postgres_connect_backend(const std::string& db_url, std::uint32_t pool_size,
                                                 const std::string& schema, bool auto_migrate,
                                                 postgres::PoolOptions options) {
  DROVEK_TRY(check_schema_name(schema));
  options.max_size = pool_size;
  DROVEK_TRY_ASSIGN(auto pool, postgres::Pool::open(db_url, schema, options));
  PostgresBackend backend{schema, std::move(pool)};
  if (auto_migrate) DROVEK_TRY(postgres_migrate(backend));
  return backend;
}

sql::ConnectionPool& sql_pool(const PostgresBackend& backend) { return *backend.pool; }

Result<postgres::Pool::Lease> postgres_get_connection(const PostgresBackend& backend) {
  return backend.pool->checkout();
}

std::string postgres_quote_identifier(std::string_view name) {
  return schema::quote_identifier(SqlDialect::Postgres, name);
}

Result<bool> postgres_is_migrated(const PostgresBackend& backend) {
  DROVEK_TRY_ASSIGN(auto connection, postgres_get_connection(backend));
  return migrations::is_migrated_postgres(*connection);
}

Result<MigrationReport> postgres_migrate(const PostgresBackend& backend) {
  MigrationReport report;
  {
    // The sweep takes a connection of its own; this one goes back first so
    // the operation never holds two.
    DROVEK_TRY_ASSIGN(auto connection, postgres_get_connection(backend));
    DROVEK_TRY_ASSIGN(report.applied, migrations::migrate_postgres(*connection, backend.schema));
  }
  DROVEK_TRY_ASSIGN(report.archived_jobs,
                    sql_ops::archive_old_jobs(*backend.pool, std::numeric_limits<std::int64_t>::max()));
  return report;
}

}  // namespace drovek
