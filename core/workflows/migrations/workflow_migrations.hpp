#pragma once
// The workflow tables' own migrations, recorded apart from the queue's in
// their own ledger table and applied by the same runners.
#include "core/storage/migrations/migration.hpp"

namespace drovek::workflows {

inline constexpr const char* kWorkflowMigrationsTable = "workflow_schema_migrations";

// 0001_workflow_initial, 0002_workflow_indexes, 0003_workflow_run_namespace,
// 0004_workflow_watched_runs.
const migrations::MigrationList& workflow_migrations();

}  // namespace drovek::workflows
