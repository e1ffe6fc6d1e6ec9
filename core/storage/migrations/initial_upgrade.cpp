#include "core/storage/migrations/initial_upgrade.hpp"

#include "core/storage/migrations/schema_builder.hpp"

namespace drovek::migrations {

namespace {

constexpr auto Text = ColumnType::Text;
constexpr auto Integer = ColumnType::Integer;
constexpr auto BigInteger = ColumnType::BigInteger;
constexpr auto Double = ColumnType::Double;
constexpr auto Boolean = ColumnType::Boolean;
constexpr auto NN = Nullability::NotNull;

struct LateColumn {
  std::string_view table;
  ColumnDef column;
};

// Every NOT NULL column here has a default, so it can be added to a table
// that already holds rows. Many are also in the base tables; on a fresh
// database their ADD COLUMN is a no-op.
const std::vector<LateColumn> kLateColumns = {
    {"jobs", {"cancel_requested", Integer, NN, "0"}},
    {"jobs", {"expires_at", BigInteger}},
    {"jobs", {"result_ttl_ms", BigInteger}},
    {"dead_letter", {"priority", Integer, NN, "0"}},
    {"dead_letter", {"max_retries", Integer, NN, "3"}},
    {"dead_letter", {"timeout_ms", BigInteger, NN, "300000"}},
    {"dead_letter", {"result_ttl_ms", BigInteger}},
    {"workers", {"tags", Text}},
    {"workers", {"resources", Text}},
    {"workers", {"resource_health", Text}},
    {"workers", {"threads", Integer, NN, "0"}},
    {"workers", {"started_at", BigInteger}},
    {"workers", {"hostname", Text}},
    {"workers", {"pid", Integer}},
    {"workers", {"pool_type", Text}},
    {"periodic_tasks", {"timezone", Text}},
    {"jobs", {"namespace", Text}},
    {"circuit_breakers", {"half_open_max_probes", Integer, NN, "5"}},
    {"circuit_breakers", {"half_open_success_rate", Double, NN, "0.8"}},
    {"circuit_breakers", {"half_open_probe_count", Integer, NN, "0"}},
    {"circuit_breakers", {"half_open_success_count", Integer, NN, "0"}},
    {"circuit_breakers", {"half_open_failure_count", Integer, NN, "0"}},
    {"dead_letter", {"namespace", Text}},
    {"archived_jobs", {"namespace", Text}},
    {"jobs", {"notes", Text}},
    {"dead_letter", {"notes", Text}},
    {"archived_jobs", {"notes", Text}},
    {"jobs", {"has_deps", Boolean, NN, "FALSE"}},
    {"dead_letter", {"dlq_retry_count", Integer, NN, "0"}},
    {"topic_subscriptions", {"priority", Integer}},
    {"topic_subscriptions", {"max_retries", Integer}},
    {"topic_subscriptions", {"timeout_ms", BigInteger}},
    {"jobs", {"topic", Text}},
    {"jobs", {"subscription_name", Text}},
    {"dead_letter", {"topic", Text}},
    {"dead_letter", {"subscription_name", Text}},
};

// Several indexes name columns that only the late columns guarantee, so
// indexes come after them.
std::vector<IndexDef> initial_indexes() {
  return {
      {"idx_jobs_dequeue", "jobs", {{"queue"}, {"status"}, {"priority", true}, {"scheduled_at"}}},
      {"idx_jobs_status", "jobs", {{"status"}}},
      // One active (pending or running) job per unique key.
      {"idx_jobs_unique_key", "jobs", {{"unique_key"}}, true,
       R"("unique_key" IS NOT NULL AND "status" IN (0, 1))"},
      {"idx_job_errors_job_id", "job_errors", {{"job_id"}}},
      {"idx_job_deps_job_id", "job_dependencies", {{"job_id"}}},
      {"idx_job_deps_depends_on", "job_dependencies", {{"depends_on_job_id"}}},
      {"idx_task_metrics_task_name", "task_metrics", {{"task_name"}}},
      {"idx_task_metrics_recorded_at", "task_metrics", {{"recorded_at"}}},
      {"idx_replay_original", "replay_history", {{"original_job_id"}}},
      {"idx_task_logs_job_id", "task_logs", {{"job_id"}}},
      {"idx_task_logs_recorded", "task_logs", {{"logged_at"}}},
      {"idx_archived_jobs_completed", "archived_jobs", {{"completed_at"}}},
      {"idx_archived_jobs_status", "archived_jobs", {{"status"}}},
      {"idx_archived_jobs_queue_status", "archived_jobs", {{"queue"}, {"status"}}},
      {"idx_distributed_locks_expires", "distributed_locks", {{"expires_at"}}},
      {"idx_execution_claims_claimed", "execution_claims", {{"claimed_at"}}},
      {"idx_dead_letter_failed_at", "dead_letter", {{"failed_at"}}},
      {"idx_dead_letter_task", "dead_letter", {{"task_name"}}},
      {"idx_jobs_task_status", "jobs", {{"task_name"}, {"status"}}},
      {"idx_jobs_expires_at", "jobs", {{"expires_at"}}, false, R"("expires_at" IS NOT NULL)"},
      {"idx_jobs_namespace", "jobs", {{"namespace"}}, false, R"("namespace" IS NOT NULL)"},
      {"idx_archived_jobs_created_at", "archived_jobs", {{"created_at"}}},
      // Not partial: archive listings filter on a missing namespace too.
      {"idx_archived_jobs_namespace", "archived_jobs", {{"namespace"}}},
      {"idx_topic_subs_owner", "topic_subscriptions", {{"owner_worker_id"}}, false,
       R"("owner_worker_id" IS NOT NULL)"},
      {"idx_jobs_subscription_status", "jobs", {{"topic"}, {"subscription_name"}, {"status"}}, false,
       R"("subscription_name" IS NOT NULL)"},
      {"idx_dead_letter_subscription", "dead_letter", {{"topic"}, {"subscription_name"}}, false,
       R"("subscription_name" IS NOT NULL)"},
  };
}

}  // namespace

void add_late_columns(SqlDialect dialect, std::vector<MigrationStatement>& statements) {
  for (const LateColumn& late : kLateColumns) {
    statements.push_back(add_column_statement(dialect, late.table, late.column));
  }
}

void create_initial_indexes(std::vector<MigrationStatement>& statements) {
  for (const IndexDef& index : initial_indexes()) statements.push_back(create_index_statement(index));
}

std::string jobs_with_dependencies_expr() {
  return R"("id" IN (SELECT "job_id" FROM "job_dependencies"))";
}

// Older releases did not keep the flag; the claim trusts it to skip the
// dependency check, so pending jobs must carry it before they are claimed.
// Only rows whose flag is wrong are written, and only pending ones: a job
// already past the claim no longer needs it.
MigrationStatement has_deps_backfill_statement() {
  const std::string expr = jobs_with_dependencies_expr();
  return {R"(UPDATE "jobs" SET "has_deps" = )" + expr + R"( WHERE "status" = 0 AND "has_deps" <> ()" + expr + ")",
          false};
}

MigrationStatement drop_job_payloads_statement() { return {R"(DROP TABLE IF EXISTS "job_payloads")", false}; }

}  // namespace drovek::migrations
