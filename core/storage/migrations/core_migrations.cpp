/*
 * Assembles the core schema migrations into one fixed list, in numbered order, and hands it out by
 * reference. Each entry pairs a name with a function that builds its statements for a dialect. The
 * first entry is put together here from the table, late-column and index builders; the others use
 * one function each.
 */
#include "core/storage/migrations/initial_tables.hpp"
#include "core/storage/migrations/initial_upgrade.hpp"
#include "core/storage/migrations/later_migrations.hpp"
#include "core/storage/migrations/migration.hpp"

namespace drovek::migrations {

namespace {

// The statements build on each other. Late columns need their tables, and the indexes need both:
// "idx_jobs_namespace" names a column that only the late columns add. The backfill reads
// "job_dependencies" and writes "has_deps", which a "jobs" table from an older release gets only
// from the late columns.
std::vector<MigrationStatement> initial_up(SqlDialect dialect) {
  std::vector<MigrationStatement> statements;
  create_initial_tables(dialect, statements);
  add_late_columns(dialect, statements);
  create_initial_indexes(statements);
  statements.push_back(has_deps_backfill_statement());
  statements.push_back(drop_job_payloads_statement());
  return statements;
}

// The list below holds the addresses of these objects, so they must live as long as it does. A new
// migration needs both a constant here and an entry there; without the entry, core_migrations()
// does not return it.
const StaticMigration kInitial{"0001_initial", initial_up};
const StaticMigration kScalingIndexes{"0002_scaling_indexes", scaling_indexes_up};
const StaticMigration kRetentionIndexes{"0003_retention_indexes", retention_indexes_up};
const StaticMigration kPostgresTuning{"0004_postgres_tuning", postgres_tuning_up};
const StaticMigration kTopicMessages{"0005_topic_messages", topic_messages_up};
const StaticMigration kTopics{"0006_topics", topics_up};
const StaticMigration kTopicDeliveries{"0007_topic_deliveries", topic_deliveries_up};
const StaticMigration kObservabilityNamespace{"0008_observability_namespace", observability_namespace_up};
const StaticMigration kWorkerSdk{"0009_worker_sdk", worker_sdk_up};
const StaticMigration kDebounce{"0010_debounce", debounce_up};
const StaticMigration kClaimOrderIndex{"0011_claim_order_index", claim_order_index_up};
const StaticMigration kDependencyWait{"0012_dependency_wait", dependency_wait_up};
const StaticMigration kWorkerInstance{"0013_worker_instance", worker_instance_up};
const StaticMigration kClaimReadyIndexes{"0014_claim_ready_indexes", claim_ready_indexes_up};
const StaticMigration kPeriodicNextRunIndex{"0015_periodic_next_run_index", periodic_next_run_index_up};
const StaticMigration kClaimToken{"0016_claim_token", claim_token_up};
const StaticMigration kPeriodicNamespace{"0017_periodic_namespace", periodic_namespace_up};
const StaticMigration kPeriodicNamespaceRecorded{"0018_periodic_namespace_recorded", periodic_namespace_recorded_up};

// Made as the library loads, like every value the storage paths share.
const MigrationList kCoreMigrations = {
      &kInitial,      &kScalingIndexes,         &kRetentionIndexes, &kPostgresTuning, &kTopicMessages,
      &kTopics,       &kTopicDeliveries,        &kObservabilityNamespace, &kWorkerSdk, &kDebounce,
      &kClaimOrderIndex, &kDependencyWait, &kWorkerInstance, &kClaimReadyIndexes, &kPeriodicNextRunIndex,
      &kClaimToken,   &kPeriodicNamespace, &kPeriodicNamespaceRecorded,
};

}  // namespace

const MigrationList& core_migrations() { return kCoreMigrations; }

}  // namespace drovek::migrations
