#pragma once
// Opening a queue's store and keeping its schema current: the way in for
// the module, which never names a backend's operation itself.
#include <cstdint>
#include <string>
#include <variant>

#include "core/result.hpp"
#include "core/storage/backend.hpp"
#include "core/storage/migration_report.hpp"

namespace drovek {

// Where a queue's store is.
struct SqliteTarget {
  std::string path;  // a file path, or "sqlite://" and a URI file name
};
inline constexpr std::uint32_t kDefaultPostgresPoolSize = 10;
struct PostgresTarget {
  std::string url;  // any connection string libpq accepts
  std::string schema;
  std::uint32_t pool_size = kDefaultPostgresPoolSize;
};
using StorageTarget = std::variant<SqliteTarget, PostgresTarget>;

// Opens the store, migrating it when asked. A migration that fails closes
// what was opened and returns its error.
Result<StorageBackend> storage_open(const StorageTarget& target, bool auto_migrate);
// Migrates, then checks the storage contract; the migrations stay applied
// when the check fails.
Result<MigrationReport> storage_migrate(const StorageBackend& backend);
// Whether the store's schema has been applied: a catalog read, never DDL.
Result<bool> storage_is_migrated(const StorageBackend& backend);
// The setting "contract:min_sdk" read and checked against this build.
Status check_contract_floor(const StorageBackend& backend);

}  // namespace drovek
