/*
 * Opens the workflow store that matches the queue's storage backend, SQLite, PostgreSQL or Redis,
 * and hands it back behind the common interface, migrated first if the caller asks.
 */
#include "core/workflows/store.hpp"

#include "core/storage/dispatch/route.hpp"
#include "core/workflows/redis/redis_store.hpp"
#include "core/workflows/sql/sql_store.hpp"

namespace drovek::workflows {

Result<std::shared_ptr<const WorkflowStore>> open_workflow_store(const StorageBackend& backend,
                                                                 std::optional<std::string> namespace_,
                                                                 bool migrate) {
  std::shared_ptr<const WorkflowStore> store = dispatch::route(
      backend, [&](const SqliteBackend& b) { return make_sqlite_workflow_store(b, namespace_); },
      [&](const PostgresBackend& b) { return make_postgres_workflow_store(b, namespace_); },
      [&](const RedisBackend& b) { return make_redis_workflow_store(b, namespace_); });
  // A failed migration returns its error and the store is dropped. Without `migrate` nothing is
  // checked here, so the caller must know that the tables are already in place.
  if (migrate) DROVEK_TRY(store->migrate());
  return store;
}

}  // namespace drovek::workflows
