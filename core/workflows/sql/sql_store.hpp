#pragma once
// The workflow store on SQLite and PostgreSQL: the queue's own pool, the
// workflow tables beside the queue's, each statement described once for
// both dialects. Only the migration runner differs between the two.
#include <memory>
#include <optional>
#include <string>

#include "core/storage/postgres/backend.hpp"
#include "core/storage/sqlite/backend.hpp"
#include "core/workflows/store.hpp"

namespace drovek::workflows {

std::shared_ptr<const WorkflowStore> make_sqlite_workflow_store(const SqliteBackend& backend,
                                                                std::optional<std::string> namespace_);
std::shared_ptr<const WorkflowStore> make_postgres_workflow_store(const PostgresBackend& backend,
                                                                  std::optional<std::string> namespace_);

}  // namespace drovek::workflows
