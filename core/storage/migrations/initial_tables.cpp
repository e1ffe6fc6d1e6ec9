/*
 * Describes the base tables as plain data and turns each description into a CREATE TABLE
 * statement. The definitions name no dialect: it is passed along only when a statement is built,
 * so one description serves every backend that uses it. The live and archived job tables come from
 * one shared column list, which keeps their common columns alike. Because a table that already
 * exists is left as it is, a column added here reaches fresh databases only; older ones need the
 * same column from a late column or a later migration.
 */
#include "core/storage/migrations/initial_tables.hpp"

#include "core/storage/migrations/schema_builder.hpp"

namespace drovek::migrations {

namespace {

// Short names that keep the rows below readable as a table. A row gives name, type, nullability,
// default and key in that order, with {} holding the place of a default when a key follows.
constexpr auto Text = ColumnType::Text;
constexpr auto Integer = ColumnType::Integer;
constexpr auto BigInteger = ColumnType::BigInteger;
constexpr auto Double = ColumnType::Double;
constexpr auto Boolean = ColumnType::Boolean;
constexpr auto Blob = ColumnType::Blob;
constexpr auto NN = Nullability::NotNull;
constexpr auto PK = Key::PrimaryKey;

// `archived_jobs` repeats these columns up to `result_ttl_ms`, so the list is
// shared; `has_deps` must stay last.
std::vector<ColumnDef> job_columns() {
  // Defaults are SQL text, so a string default carries its own quotes: "'default'" is a string,
  // while "0" and "FALSE" stand bare. A row inserted without a status gets 0, which is pending.
  // "cancel_requested", "expires_at", "result_ttl_ms", "notes" and "has_deps" are also late
  // columns, and both definitions must agree, or fresh and upgraded databases would differ.
  // "namespace", "topic" and "subscription_name" are missing from this list because the late
  // columns add them to "jobs".
  return {
      {"id", Text, NN, {}, PK},
      {"queue", Text, NN, "'default'"},
      {"task_name", Text, NN},
      {"payload", Blob, NN},
      {"status", Integer, NN, "0"},
      {"priority", Integer, NN, "0"},
      {"created_at", BigInteger, NN},
      {"scheduled_at", BigInteger, NN},
      {"started_at", BigInteger},
      {"completed_at", BigInteger},
      {"retry_count", Integer, NN, "0"},
      {"max_retries", Integer, NN, "3"},
      {"result", Blob},
      {"error", Text},
      {"timeout_ms", BigInteger, NN, "300000"},
      {"unique_key", Text},
      {"progress", Integer},
      {"metadata", Text},
      {"notes", Text},
      {"cancel_requested", Integer, NN, "0"},
      {"expires_at", BigInteger},
      {"result_ttl_ms", BigInteger},
      {"has_deps", Boolean, NN, "FALSE"},
  };
}

std::vector<TableDef> initial_tables() {
  std::vector<ColumnDef> archived = job_columns();
  // Removal goes by position, not by name: of the 23 shared columns the first 22 remain. A column
  // appended after "has_deps" would be the one removed, and the archive would keep "has_deps"
  // instead.
  archived.pop_back();  // an archived job waits for nothing

  // The primary keys carry rules of their own. "execution_claims" is keyed by job, so a job has at
  // most one claim row at a time, and "distributed_locks" holds one row per lock name.
  // "job_errors" and "dead_letter" have ids of their own, so one job may have several rows there.
  // "topic_subscriptions" marks no single column; its key is the pair listed after the columns, so
  // the same subscription name may exist under two topics but not twice under one.
  return {
      {"jobs", job_columns()},
      {"dead_letter",
       {
           {"id", Text, NN, {}, PK},
           {"original_job_id", Text, NN},
           {"queue", Text, NN},
           {"task_name", Text, NN},
           {"payload", Blob, NN},
           {"error", Text},
           {"retry_count", Integer, NN},
           {"failed_at", BigInteger, NN},
           {"metadata", Text},
           {"notes", Text},
           {"priority", Integer, NN, "0"},
           {"max_retries", Integer, NN, "3"},
           {"timeout_ms", BigInteger, NN, "300000"},
           {"result_ttl_ms", BigInteger},
       }},
      {"rate_limits",
       {
           {"key", Text, NN, {}, PK},
           {"tokens", Double, NN},
           {"max_tokens", Double, NN},
           {"refill_rate", Double, NN},
           {"last_refill", BigInteger, NN},
       }},
      {"periodic_tasks",
       {
           {"name", Text, NN, {}, PK},
           {"task_name", Text, NN},
           {"cron_expr", Text, NN},
           {"args", Blob},
           {"kwargs", Blob},
           {"queue", Text, NN, "'default'"},
           {"enabled", Boolean, NN, "TRUE"},
           {"last_run", BigInteger},
           {"next_run", BigInteger, NN},
       }},
      {"job_errors",
       {
           {"id", Text, NN, {}, PK},
           {"job_id", Text, NN},
           {"attempt", Integer, NN},
           {"error", Text, NN},
           {"failed_at", BigInteger, NN},
       }},
      {"job_dependencies",
       {
           {"id", Text, NN, {}, PK},
           {"job_id", Text, NN},
           {"depends_on_job_id", Text, NN},
       }},
      {"task_metrics",
       {
           {"id", Text, NN, {}, PK},
           {"task_name", Text, NN},
           {"job_id", Text, NN},
           {"wall_time_ns", BigInteger, NN},
           {"memory_bytes", BigInteger, NN, "0"},
           {"succeeded", Boolean, NN, "TRUE"},
           {"recorded_at", BigInteger, NN},
       }},
      {"replay_history",
       {
           {"id", Text, NN, {}, PK},
           {"original_job_id", Text, NN},
           {"replay_job_id", Text, NN},
           {"replayed_at", BigInteger, NN},
           {"original_result", Blob},
           {"replay_result", Blob},
           {"original_error", Text},
           {"replay_error", Text},
       }},
      {"task_logs",
       {
           {"id", Text, NN, {}, PK},
           {"job_id", Text, NN},
           {"task_name", Text, NN},
           {"level", Text, NN, "'info'"},
           {"message", Text, NN},
           {"extra", Text},
           {"logged_at", BigInteger, NN},
       }},
      {"circuit_breakers",
       {
           {"task_name", Text, NN, {}, PK},
           {"state", Integer, NN, "0"},
           {"failure_count", Integer, NN, "0"},
           {"last_failure_at", BigInteger},
           {"opened_at", BigInteger},
           {"half_open_at", BigInteger},
           {"threshold", Integer, NN, "5"},
           {"window_ms", BigInteger, NN, "60000"},
           {"cooldown_ms", BigInteger, NN, "300000"},
           {"half_open_max_probes", Integer, NN, "5"},
           {"half_open_success_rate", Double, NN, "0.8"},
           {"half_open_probe_count", Integer, NN, "0"},
           {"half_open_success_count", Integer, NN, "0"},
           {"half_open_failure_count", Integer, NN, "0"},
       }},
      {"workers",
       {
           {"worker_id", Text, NN, {}, PK},
           {"last_heartbeat", BigInteger, NN},
           {"queues", Text, NN, "'default'"},
           {"status", Text, NN, "'active'"},
       }},
      {"queue_state",
       {
           {"queue_name", Text, NN, {}, PK},
           {"paused", Boolean, NN, "FALSE"},
           {"paused_at", BigInteger},
       }},
      {"archived_jobs", std::move(archived)},
      {"distributed_locks",
       {
           {"lock_name", Text, NN, {}, PK},
           {"owner_id", Text, NN},
           {"acquired_at", BigInteger, NN},
           {"expires_at", BigInteger, NN},
       }},
      {"execution_claims",
       {
           {"job_id", Text, NN, {}, PK},
           {"worker_id", Text, NN},
           {"claimed_at", BigInteger, NN},
       }},
      {"dashboard_settings",
       {
           {"key", Text, NN, {}, PK},
           {"value", Text, NN},
           {"updated_at", BigInteger, NN},
       }},
      {"topic_subscriptions",
       {
           {"topic", Text, NN},
           {"subscription_name", Text, NN},
           {"task_name", Text, NN},
           {"queue", Text, NN, "'default'"},
           {"active", Boolean, NN, "TRUE"},
           {"durable", Boolean, NN, "TRUE"},
           {"owner_worker_id", Text},
           {"created_at", BigInteger, NN},
           {"priority", Integer},
           {"max_retries", Integer},
           {"timeout_ms", BigInteger},
       },
       {"topic", "subscription_name"}},
  };
}

}  // namespace

// Adds to whatever the list already holds and keeps the order of the definitions. The first
// migration calls this before its other steps, since they alter, index or update these tables.
void create_initial_tables(SqlDialect dialect, std::vector<MigrationStatement>& statements) {
  for (const TableDef& table : initial_tables()) statements.push_back(create_table_statement(table, dialect));
}

}  // namespace drovek::migrations
