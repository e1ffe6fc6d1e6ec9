#include "core/storage/sqlite/archive_sweep.hpp"

#include <fmt/format.h>

#include "core/storage/sqlite/transaction.hpp"

namespace drovek {

namespace {

std::string finished_status_list() {
  return fmt::format("{}, {}, {}", static_cast<int>(JobStatus::Complete), static_cast<int>(JobStatus::Dead),
                     static_cast<int>(JobStatus::Cancelled));
}

SqlStatement copy_finished_jobs_to_archive(std::int64_t cutoff) {
  return {fmt::format(
              "INSERT OR IGNORE INTO archived_jobs (id, queue, task_name, payload, status, priority, created_at, "
              "scheduled_at, started_at, completed_at, retry_count, max_retries, result, error, timeout_ms, "
              "unique_key, progress, metadata, notes, cancel_requested, expires_at, result_ttl_ms, namespace) "
              "SELECT id, queue, task_name, payload, status, priority, created_at, scheduled_at, started_at, "
              "completed_at, retry_count, max_retries, result, error, timeout_ms, unique_key, progress, metadata, "
              "notes, cancel_requested, expires_at, result_ttl_ms, namespace FROM jobs WHERE status IN ({}) AND "
              "completed_at IS NOT NULL AND completed_at < ?1",
              finished_status_list()),
          {cutoff}};
}

SqlStatement delete_finished_jobs(std::int64_t cutoff) {
  return {fmt::format("DELETE FROM jobs WHERE status IN ({}) AND completed_at IS NOT NULL AND completed_at < ?1",
                      finished_status_list()),
          {cutoff}};
}

}  // namespace

Result<std::uint64_t> sqlite_archive_old_jobs(const SqliteBackend& backend, std::int64_t cutoff) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  return sqlite::run_transaction(*connection, sqlite::TxMode::Deferred, [&]() -> Result<std::uint64_t> {
    DROVEK_TRY_ASSIGN(const std::int64_t archived, connection->execute(copy_finished_jobs_to_archive(cutoff)));
    DROVEK_TRY(connection->execute(delete_finished_jobs(cutoff)));
    return static_cast<std::uint64_t>(archived);
  });
}

}  // namespace drovek
