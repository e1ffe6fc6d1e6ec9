// The workflow store on PostgreSQL: the shared SQL store, migrated by the
// PostgreSQL runner on a connection of the queue's pool, whose search path
// is the queue's schema, so the workflow tables sit beside the queue's.
#include "core/storage/postgres/connect.hpp"
#include "core/storage/postgres/migrations.hpp"
#include "core/workflows/migrations/workflow_migrations.hpp"
#include "core/workflows/sql/sql_store.hpp"
#include "core/workflows/sql/sql_workflow_store.hpp"

namespace drovek::workflows {

namespace {

class PostgresWorkflowStore final : public SqlWorkflowStore {
 public:
  PostgresWorkflowStore(PostgresBackend backend, std::optional<std::string> namespace_)
      : SqlWorkflowStore(sql_pool(backend), std::move(namespace_)), backend_(std::move(backend)) {}

  // Each migration's transaction holds the schema's migration lock, the
  // one the queue's own migrations take, before it re-reads the ledger: a
  // migration another session recorded meanwhile is skipped.
  Result<std::vector<std::string>> migrate() const override {
    DROVEK_TRY_ASSIGN(auto connection, postgres_get_connection(backend_));
    return migrations::run_migrations_postgres(*connection, kWorkflowMigrationsTable, workflow_migrations());
  }

 private:
  PostgresBackend backend_;
};

}  // namespace

std::shared_ptr<const WorkflowStore> make_postgres_workflow_store(const PostgresBackend& backend,
                                                                  std::optional<std::string> namespace_) {
  return std::make_shared<PostgresWorkflowStore>(backend, std::move(namespace_));
}

}  // namespace drovek::workflows
