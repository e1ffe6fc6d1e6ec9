#include "core/storage/migrations/later_migrations.hpp"

#include <fmt/format.h>

#include "core/storage/migrations/schema_builder.hpp"
#include "core/storage/sql_common/jobs_claim.hpp"
#include "core/storage/sql_common/jobs_dependency_wait.hpp"

namespace drovek::migrations {

namespace {

constexpr auto Text = ColumnType::Text;
constexpr auto Integer = ColumnType::Integer;
constexpr auto BigInteger = ColumnType::BigInteger;
constexpr auto Boolean = ColumnType::Boolean;
constexpr auto Blob = ColumnType::Blob;
constexpr auto NN = Nullability::NotNull;
constexpr auto PK = Key::PrimaryKey;

}  // namespace

std::vector<MigrationStatement> scaling_indexes_up(SqlDialect) {
  return {
      create_index_statement({"idx_jobs_created_at", "jobs", {{"created_at"}}}),
      create_index_statement({"idx_dead_letter_namespace", "dead_letter", {{"namespace"}}}),
  };
}

// Retention deletes by age; rows with their own time-to-live are purged by
// a separate pass that only needs the rows that have one.
std::vector<MigrationStatement> retention_indexes_up(SqlDialect) {
  return {
      create_index_statement({"idx_job_errors_failed_at", "job_errors", {{"failed_at"}}}),
      create_index_statement(
          {"idx_dead_letter_ttl", "dead_letter", {{"failed_at"}}, false, R"("result_ttl_ms" IS NOT NULL)"}),
      create_index_statement(
          {"idx_archived_jobs_ttl", "archived_jobs", {{"completed_at"}}, false, R"("result_ttl_ms" IS NOT NULL)"}),
      create_index_statement({"idx_workers_last_heartbeat", "workers", {{"last_heartbeat"}}}),
  };
}

// `jobs` and `workers` rows are updated in place all the time: free room in
// each page keeps those updates on the page. The high-churn tables are
// vacuumed and analysed long before the default 20 % of dead rows.
std::vector<MigrationStatement> postgres_tuning_up(SqlDialect dialect) {
  if (dialect == SqlDialect::Sqlite) return {};
  constexpr const char* autovacuum =
      "autovacuum_vacuum_scale_factor = 0.02, autovacuum_vacuum_threshold = 1000, "
      "autovacuum_analyze_scale_factor = 0.02";
  std::vector<MigrationStatement> out = {
      {fmt::format("ALTER TABLE {} SET (fillfactor = {})", "jobs", 85), false},
      {fmt::format("ALTER TABLE {} SET (fillfactor = {})", "workers", 70), false},
  };
  for (const char* table : {"jobs", "archived_jobs", "dead_letter", "task_logs", "task_metrics", "job_errors"}) {
    out.push_back({fmt::format("ALTER TABLE {} SET ({})", table, autovacuum), false});
  }
  return out;
}

std::vector<MigrationStatement> topic_messages_up(SqlDialect dialect) {
  return {
      create_table_statement({"topic_messages",
                              {
                                  {"id", Text, NN, {}, PK},
                                  {"topic", Text, NN},
                                  {"payload", Blob, NN},
                                  {"metadata", Text},
                                  {"notes", Text},
                                  {"created_at", BigInteger, NN},
                                  {"expires_at", BigInteger},
                              }},
                             dialect),
      create_index_statement({"idx_topic_messages_topic_id", "topic_messages", {{"topic"}, {"id"}}}),
      create_index_statement({"idx_topic_messages_expires_at", "topic_messages", {{"expires_at"}}}),
      // Subscriptions made before topics could be logs were all fan-out.
      add_column_statement(dialect, "topic_subscriptions", {"mode", Text, NN, "'fanout'"}),
      add_column_statement(dialect, "topic_subscriptions", {"cursor", Text}),
  };
}

std::vector<MigrationStatement> topics_up(SqlDialect dialect) {
  return {
      create_table_statement({"topics",
                              {
                                  {"name", Text, NN, {}, PK},
                                  {"mode", Text, NN, "'log'"},
                                  {"retention_ms", BigInteger},
                                  {"created_at", BigInteger, NN},
                              }},
                             dialect),
  };
}

std::vector<MigrationStatement> topic_deliveries_up(SqlDialect dialect) {
  return {
      create_table_statement({"topic_deliveries",
                              {
                                  {"topic", Text, NN},
                                  {"subscription_name", Text, NN},
                                  {"message_id", Text, NN},
                                  {"acked", Boolean, NN, "FALSE"},
                                  {"attempts", Integer, NN, "0"},
                                  {"lease_expires_at", BigInteger, NN, "0"},
                                  {"delivered_at", BigInteger, NN, "0"},
                              },
                              {"topic", "subscription_name", "message_id"}},
                             dialect),
      create_index_statement({"idx_topic_deliveries_sub_lease",
                              "topic_deliveries",
                              {{"topic"}, {"subscription_name"}, {"lease_expires_at"}}}),
  };
}

std::vector<MigrationStatement> observability_namespace_up(SqlDialect dialect) {
  return {
      add_column_statement(dialect, "task_logs", {"namespace", Text}),
      add_column_statement(dialect, "task_metrics", {"namespace", Text}),
      create_index_statement({"idx_task_logs_namespace_logged_at", "task_logs", {{"namespace"}, {"logged_at"}}}),
      create_index_statement(
          {"idx_task_metrics_namespace_recorded_at", "task_metrics", {{"namespace"}, {"recorded_at"}}}),
  };
}

std::vector<MigrationStatement> worker_sdk_up(SqlDialect dialect) {
  return {
      add_column_statement(dialect, "workers", {"sdk", Text}),
      add_column_statement(dialect, "workers", {"sdk_version", Text}),
  };
}

// A debounce key only matters while its job is still pending.
std::vector<MigrationStatement> debounce_up(SqlDialect dialect) {
  return {
      add_column_statement(dialect, "jobs", {"debounce_key", Text}),
      create_index_statement({"idx_jobs_debounce_key", "jobs", {{"namespace"}, {"debounce_key"}}, false,
                              R"("debounce_key" IS NOT NULL AND "status" = 0)"}),
  };
}

// Claims take due jobs in (priority, scheduled_at, id) order. Without the id
// in the index every claim read and sorted all pending jobs of one priority
// and due instant, such as a whole batch enqueued at once, to take the first.
std::vector<MigrationStatement> claim_order_index_up(SqlDialect) {
  return {
      {R"(DROP INDEX IF EXISTS "idx_jobs_dequeue")"},
      create_index_statement(
          {"idx_jobs_dequeue", "jobs", {{"queue"}, {"status"}, {"priority", true}, {"scheduled_at"}, {"id"}}}),
  };
}

// A job waiting for an unfinished dependency carries a flag that keeps it
// out of the claim's index range, so the claim no longer walks past it.
std::vector<MigrationStatement> dependency_wait_up(SqlDialect dialect) {
  return {
      add_column_statement(dialect, "jobs", {"awaiting_deps", Integer, NN, "0"}),
      {sql::awaiting_deps_backfill(dialect)},
      {R"(DROP INDEX IF EXISTS "idx_jobs_dequeue")"},
      create_index_statement({"idx_jobs_dequeue",
                              "jobs",
                              {{"queue"}, {"status"}, {"awaiting_deps"}, {"priority", true}, {"scheduled_at"}, {"id"}}}),
  };
}

// Each registration carries a token of its process, so a second process
// starting under a live worker's id can be told from it and refused.
std::vector<MigrationStatement> worker_instance_up(SqlDialect dialect) {
  return {add_column_statement(dialect, "workers", {"instance", Text})};
}

// The claim's plan must not hang on statistics, which lag behind a table
// that fills and empties all day: partial indexes holding only the jobs a
// claim may take, in claim order, leave a PostgreSQL planner no cheaper
// plan than walking one and stopping at the claim's limit. SQLite's claim
// keeps `idx_jobs_dequeue`, which serves its planner as it is.
std::vector<MigrationStatement> claim_ready_indexes_up(SqlDialect dialect) {
  if (dialect == SqlDialect::Sqlite) return {};
  const std::string without_namespace = sql::claim_index_predicate(false);
  const std::string with_namespace = sql::claim_index_predicate(true);
  return {
      create_index_statement({"idx_jobs_claim_ready",
                              "jobs",
                              {{"queue"}, {"priority", true}, {"scheduled_at"}, {"id"}},
                              false,
                              without_namespace}),
      create_index_statement({"idx_jobs_claim_ready_namespace",
                              "jobs",
                              {{"namespace"}, {"queue"}, {"priority", true}, {"scheduled_at"}, {"id"}},
                              false,
                              with_namespace}),
  };
}

// Every worker's scheduler reads the earliest next run of the enabled
// schedules, and then the due ones, at least once a second: through this
// index neither read walks the schedules that are not due.
std::vector<MigrationStatement> periodic_next_run_index_up(SqlDialect) {
  return {create_index_statement({"idx_periodic_tasks_next_run", "periodic_tasks", {{"enabled"}, {"next_run"}}})};
}

// Each claim of a job carries a token of its own, which every outcome a
// worker stores names: a try taken back from a worker presumed dead then
// changes nothing when it ends late. A worker also looks up the claims it
// holds, to put back any whose job it does not run: on PostgreSQL, where
// many workers share a store, through an index on the owner. SQLite's
// claims are those of the jobs that run on one machine, which the look
// reads whole; there an index kept at every claim and outcome cost 8 % of
// a worker's jobs per second.
std::vector<MigrationStatement> claim_token_up(SqlDialect dialect) {
  std::vector<MigrationStatement> out{add_column_statement(dialect, "execution_claims", {"claim_token", Text})};
  if (dialect == SqlDialect::Postgres) {
    out.push_back(create_index_statement({"idx_execution_claims_worker", "execution_claims", {{"worker_id"}}}));
  }
  return out;
}

// A schedule belongs to the namespace of the queue that registered it, and
// only that namespace's workers fire it; the schedules of a store written
// before have none. Each worker reads the earliest next run of its own
// namespace's enabled schedules at least once a second, so the index keeps
// the namespace in front: a partial index for the schedules without one
// (`namespace IS NULL` is no equality, so a shared index would not give
// that read its order) and one keyed by namespace for the others, neither
// walking another namespace's schedules or the ones not yet due.
std::vector<MigrationStatement> periodic_namespace_up(SqlDialect dialect) {
  return {
      add_column_statement(dialect, "periodic_tasks", {"namespace", Text}),
      {R"(DROP INDEX IF EXISTS "idx_periodic_tasks_next_run")"},
      create_index_statement({"idx_periodic_tasks_next_run",
                              "periodic_tasks",
                              {{"enabled"}, {"next_run"}},
                              false,
                              R"("namespace" IS NULL)"}),
      create_index_statement({"idx_periodic_tasks_next_run_namespace",
                              "periodic_tasks",
                              {{"namespace"}, {"enabled"}, {"next_run"}},
                              false,
                              R"("namespace" IS NOT NULL)"}),
  };
}

// The schedules stored before schedules recorded their namespace name no
// namespace, and nothing tells which queue registered each: the namespace
// column alone puts them with those registered without a namespace, where
// only the workers of no namespace fire them. A row naming none cannot
// tell either, so every such row is marked as of a namespace never
// recorded (NULL), which the workers of every namespace fire as before,
// until a queue registers its name and takes it; a row naming a namespace
// is recorded as of it. The workers of a namespace read the unrecorded
// rows through an index of their own, which the schedules of the
// namespaces, and those registered without one, never enter.
std::vector<MigrationStatement> periodic_namespace_recorded_up(SqlDialect dialect) {
  return {
      add_column_statement(dialect, "periodic_tasks", {"namespace_recorded", Boolean}),
      {R"(UPDATE "periodic_tasks" SET "namespace_recorded" = TRUE WHERE "namespace" IS NOT NULL)"},
      create_index_statement({"idx_periodic_tasks_next_run_unrecorded",
                              "periodic_tasks",
                              {{"enabled"}, {"next_run"}},
                              false,
                              R"("namespace_recorded" IS NULL)"}),
  };
}

}  // namespace drovek::migrations
