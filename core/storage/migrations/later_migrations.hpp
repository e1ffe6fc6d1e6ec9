/*
 * Declares functions that each turn a dialect into an ordered list of SQL statements; they build
 * text and execute nothing. Their shared signature is the one StaticMigration stores as its
 * Builder, so the dialect parameter stays even where a builder ignores it. Order between builders
 * matters: dependency_wait_up, for one, drops and recreates an index that claim_order_index_up
 * also defines.
 */
#pragma once
// The statements of the migrations after the initial schema, one builder per
// migration.
#include <vector>

#include "core/storage/migrations/migration.hpp"

namespace drovek::migrations {

std::vector<MigrationStatement> scaling_indexes_up(SqlDialect dialect);
std::vector<MigrationStatement> retention_indexes_up(SqlDialect dialect);
// Returns an empty list for SQLite, which is a valid migration with nothing to execute.
std::vector<MigrationStatement> postgres_tuning_up(SqlDialect dialect);
std::vector<MigrationStatement> topic_messages_up(SqlDialect dialect);
std::vector<MigrationStatement> topics_up(SqlDialect dialect);
std::vector<MigrationStatement> topic_deliveries_up(SqlDialect dialect);
std::vector<MigrationStatement> observability_namespace_up(SqlDialect dialect);
std::vector<MigrationStatement> worker_sdk_up(SqlDialect dialect);
std::vector<MigrationStatement> debounce_up(SqlDialect dialect);
std::vector<MigrationStatement> claim_order_index_up(SqlDialect dialect);
std::vector<MigrationStatement> dependency_wait_up(SqlDialect dialect);
std::vector<MigrationStatement> worker_instance_up(SqlDialect dialect);
std::vector<MigrationStatement> claim_ready_indexes_up(SqlDialect dialect);
std::vector<MigrationStatement> periodic_next_run_index_up(SqlDialect dialect);
std::vector<MigrationStatement> claim_token_up(SqlDialect dialect);
std::vector<MigrationStatement> periodic_namespace_up(SqlDialect dialect);
std::vector<MigrationStatement> periodic_namespace_recorded_up(SqlDialect dialect);

}  // namespace drovek::migrations
