#include "core/storage/sqlite/connect.hpp"

#include <limits>

#include "core/storage/sqlite/maintenance.hpp"
#include "core/storage/sqlite/migrations.hpp"

namespace drovek {

namespace {

constexpr std::string_view kUrlScheme = "sqlite://";

// SQLite opens URI file names; our own scheme prefix is its "file:".
std::string sqlite_file_name(const std::string& db_path) {
  if (db_path.starts_with(kUrlScheme)) return "file:" + db_path.substr(kUrlScheme.size());
  return db_path;
}

}  // namespace

Result<SqliteBackend> sqlite_connect_backend(const std::string& db_path, std::uint32_t max_size,
                                             bool auto_migrate, sqlite::PoolOptions options) {
  options.max_size = max_size;
  DROVEK_TRY_ASSIGN(auto pool, sqlite::Pool::open(sqlite_file_name(db_path), options));
  SqliteBackend backend{std::move(pool)};
  if (auto_migrate) DROVEK_TRY(sqlite_migrate(backend));
  return backend;
}

Result<bool> sqlite_is_migrated(const SqliteBackend& backend) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  return migrations::is_migrated_sqlite(*connection);
}

Result<MigrationReport> sqlite_migrate(const SqliteBackend& backend) {
  MigrationReport report;
  {
    // The sweep takes a connection of its own; this one goes back first so
    // the operation never holds two.
    DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
    DROVEK_TRY_ASSIGN(report.applied, migrations::migrate_sqlite(*connection));
  }
  DROVEK_TRY_ASSIGN(report.archived_jobs,
                    sqlite_archive_old_jobs(backend, std::numeric_limits<std::int64_t>::max()));
  return report;
}

}  // namespace drovek
