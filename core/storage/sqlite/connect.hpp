#pragma once
// Opening an SQLite backend and bringing its schema up to date.
#include <cstdint>
#include <string>

#include "core/result.hpp"
#include "core/storage/migration_report.hpp"
#include "core/storage/sqlite/backend.hpp"
#include "core/storage/sqlite/pool.hpp"

namespace drovek {

// Opens `db_path` (created when missing; its directory must exist) through a
// full pool of `max_size` connections, and migrates it when asked. A file
// that holds another application's tables (schema objects but no migrations
// ledger) is refused, whether or not migrating was asked, and left unchanged.
Result<SqliteBackend> sqlite_connect_backend(const std::string& db_path, std::uint32_t max_size,
                                             bool auto_migrate, sqlite::PoolOptions options = {});

Result<bool> sqlite_is_migrated(const SqliteBackend& backend);

// Applies the pending migrations, then archives every finished job still
// left in the live table.
Result<MigrationReport> sqlite_migrate(const SqliteBackend& backend);

}  // namespace drovek
