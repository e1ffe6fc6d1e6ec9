/*
 * Renders the two statements of the archive sweep, a copy into `archived_jobs` and a delete from
 * `jobs`. Both use the same status list and the same cut-off test, so that the delete removes what
 * the copy chose. The copy has to run first and with the same `cutoff`, in one transaction, or
 * rows could be deleted without having been archived.
 */
#include "core/storage/sql_common/jobs_archive_sweep.hpp"

#include <fmt/format.h>

#include <string>

#include "core/storage/job.hpp"

namespace drovek::sql {

namespace {

// Complete, Dead, Cancelled: "2, 4, 5".
std::string finished_status_list() {
  // Written into the text as numbers, which leaves the cut-off as the only bind.
  return fmt::format("{}, {}, {}", static_cast<int>(JobStatus::Complete), static_cast<int>(JobStatus::Dead),
                     static_cast<int>(JobStatus::Cancelled));
}

// The cut-off parameter as the dialect writes it: one bind, used once.
std::string_view cutoff_param(SqlDialect dialect) { return dialect == SqlDialect::Postgres ? "$1" : "?1"; }

}  // namespace

SqlStatement copy_finished_jobs_to_archive(SqlDialect dialect, std::int64_t cutoff) {
  // An id already archived is skipped, never an error.
  const std::string_view insert = dialect == SqlDialect::Postgres ? "INSERT" : "INSERT OR IGNORE";
  // PostgreSQL takes its conflict rule after the SELECT, SQLite as part of the INSERT verb, hence
  // two pieces of which one is filled.
  const std::string_view conflict = dialect == SqlDialect::Postgres ? " ON CONFLICT (id) DO NOTHING" : "";
  return {fmt::format(
              "{} INTO archived_jobs (id, queue, task_name, payload, status, priority, created_at, "
              "scheduled_at, started_at, completed_at, retry_count, max_retries, result, error, timeout_ms, "
              "unique_key, progress, metadata, notes, cancel_requested, expires_at, result_ttl_ms, namespace) "
              "SELECT id, queue, task_name, payload, status, priority, created_at, scheduled_at, started_at, "
              "completed_at, retry_count, max_retries, result, error, timeout_ms, unique_key, progress, metadata, "
              "notes, cancel_requested, expires_at, result_ttl_ms, namespace FROM jobs WHERE status IN ({}) AND "
              "completed_at IS NOT NULL AND completed_at < {}{}",
              insert, finished_status_list(), cutoff_param(dialect), conflict),
          {cutoff}};
}

// With a cutoff of 5000, a job completed at 4999 goes and one completed at 5000 stays.
SqlStatement delete_finished_jobs(SqlDialect dialect, std::int64_t cutoff) {
  return {fmt::format("DELETE FROM jobs WHERE status IN ({}) AND completed_at IS NOT NULL AND completed_at < {}",
                      finished_status_list(), cutoff_param(dialect)),
          {cutoff}};
}

}  // namespace drovek::sql
