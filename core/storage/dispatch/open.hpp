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
struct RedisTarget {
  std::string url;  // redis:// or unix:// (core/storage/redis/url.hpp)
};
using StorageTarget = std::variant<SqliteTarget, PostgresTarget, RedisTarget>;

// Opens the store, migrating it when asked. A migration that fails closes
// what was opened and returns its error. Redis has no schema: there is
// nothing to migrate, so the flag changes nothing there; opening it always
// moves the pending jobs of namespaces that a store written earlier keeps
// in their queue's set to their own (redis/pending_layout.hpp), since
// their workers would find them nowhere else.
Result<StorageBackend> storage_open(const StorageTarget& target, bool auto_migrate);
// Migrates, then checks the storage contract; the migrations stay applied
// when the check fails. On Redis the report is empty and says "schemaless",
// and the contract is still checked against its settings.
Result<MigrationReport> storage_migrate(const StorageBackend& backend);
// Whether the store's schema has been applied: a catalog read, never DDL.
// Redis, without a schema, is always ready, and the server is not asked.
Result<bool> storage_is_migrated(const StorageBackend& backend);
// The setting "contract:min_sdk" read and checked against this build.
Status check_contract_floor(const StorageBackend& backend);

}  // namespace drovek
