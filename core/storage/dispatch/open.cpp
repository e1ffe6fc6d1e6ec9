/*
 * Turns a target into an open backend, and on an open backend migrates the schema, tells whether
 * it is applied and checks the storage contract. Opening chooses its arm by the kind of target,
 * the later calls by the kind of backend the target became. storage_migrate finishes with
 * check_contract_floor, which reads its setting through the same backend, so the check sees the
 * store as the migrations left it.
 */
#include "core/storage/dispatch/open.hpp"

#include "core/storage/contract.hpp"
#include "core/storage/dispatch/coordination.hpp"
#include "core/storage/dispatch/route.hpp"
#include "core/storage/postgres/connect.hpp"
#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/eviction_policy.hpp"
#include "core/storage/redis/store_layout.hpp"
#include "core/storage/sqlite/connect.hpp"

namespace drovek {

using dispatch::route;

namespace {

// A SqliteTarget carries only a path, so the size of its pool is fixed here, while a
// PostgresTarget brings its own.
constexpr std::uint32_t kSqlitePoolSize = 8;

}  // namespace

Result<StorageBackend> storage_open(const StorageTarget& target, bool auto_migrate) {
  // This visits the target directly because route takes only an open StorageBackend. A new kind of
  // target without an arm here does not compile.
  return std::visit(dispatch::Overloads{
                        [&](const SqliteTarget& sqlite) -> Result<StorageBackend> {
                          DROVEK_TRY_ASSIGN(SqliteBackend opened,
                                            sqlite_connect_backend(sqlite.path, kSqlitePoolSize, auto_migrate));
                          return StorageBackend{std::move(opened)};
                        },
                        [&](const PostgresTarget& postgres) -> Result<StorageBackend> {
                          DROVEK_TRY_ASSIGN(PostgresBackend opened,
                                            postgres_connect_backend(postgres.url, postgres.pool_size,
                                                                     postgres.schema, auto_migrate));
                          return StorageBackend{std::move(opened)};
                        },
                        [&](const RedisTarget& redis) -> Result<StorageBackend> {
                          DROVEK_TRY_ASSIGN(RedisBackend opened, redis_connect_backend(redis.url));
                          // Runs before the backend is handed out, so no caller of this open looks
                          // for jobs before they are moved. On an error the open fails and
                          // `opened` is destroyed with this scope.
                          DROVEK_TRY(redis_update_layout(opened));
                          redis_warn_if_keys_may_be_evicted(opened);
                          return StorageBackend{std::move(opened)};
                        },
                    },
                    target);
}

Result<MigrationReport> storage_migrate(const StorageBackend& backend) {
  DROVEK_TRY_ASSIGN(auto report, route(
                                     backend, [](const SqliteBackend& b) { return sqlite_migrate(b); },
                                     [](const PostgresBackend& b) { return postgres_migrate(b); },
                                     [](const RedisBackend&) -> Result<MigrationReport> {
                                       // The flag tells this empty report apart from that of a
                                       // store that has a schema but had nothing left to apply.
                                       MigrationReport nothing_to_apply;
                                       nothing_to_apply.schemaless = true;
                                       return nothing_to_apply;
                                     }));
  // An error here takes the place of the report, so the caller does not learn from this call which
  // migrations were applied.
  DROVEK_TRY(check_contract_floor(backend));
  return report;
}

Result<bool> storage_is_migrated(const StorageBackend& backend) {
  return route(
      backend, [](const SqliteBackend& b) { return sqlite_is_migrated(b); },
      [](const PostgresBackend& b) { return postgres_is_migrated(b); },
      [](const RedisBackend&) -> Result<bool> { return true; });
}

Status check_contract_floor(const StorageBackend& backend) {
  // A setting that cannot be read returns its error here and never counts as a passed check.
  DROVEK_TRY_ASSIGN(auto stored, storage_get_setting(backend, std::string(kContractSettingKey)));
  return check_contract_level(stored);
}

}  // namespace drovek
