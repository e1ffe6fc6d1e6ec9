// The workflow store on SQLite: the shared SQL store, migrated by the
// SQLite runner on a connection of the queue's pool, so the workflow tables
// sit in the queue's own file.
#include "core/storage/sqlite/migrations.hpp"
#include "core/storage/sqlite/pool.hpp"
#include "core/workflows/migrations/workflow_migrations.hpp"
#include "core/workflows/sql/sql_store.hpp"
#include "core/workflows/sql/sql_workflow_store.hpp"

namespace drovek::workflows {

namespace {

class SqliteWorkflowStore final : public SqlWorkflowStore {
 public:
  SqliteWorkflowStore(SqliteBackend backend, std::optional<std::string> namespace_)
      : SqlWorkflowStore(sql_pool(backend), std::move(namespace_)), backend_(std::move(backend)) {}

  // The runner's BEGIN IMMEDIATE takes the write lock before it re-reads
  // the ledger, so a migration another process recorded meanwhile is
  // skipped, not applied twice; the pool's connections wait for other
  // writers rather than failing as busy.
  Result<std::vector<std::string>> migrate() const override {
    DROVEK_TRY_ASSIGN(auto connection, backend_.pool->checkout());
    return migrations::run_migrations_sqlite(*connection, kWorkflowMigrationsTable, workflow_migrations());
  }

 private:
  SqliteBackend backend_;
};

}  // namespace

std::shared_ptr<const WorkflowStore> make_sqlite_workflow_store(const SqliteBackend& backend,
                                                                std::optional<std::string> namespace_) {
  return std::make_shared<SqliteWorkflowStore>(backend, std::move(namespace_));
}

}  // namespace drovek::workflows
