#include "core/storage/sqlite/jobs_bulk.hpp"

#include <vector>

#include "core/storage/job_state.hpp"
#include "core/storage/sql_common/jobs_select.hpp"
#include "core/storage/sqlite/archive.hpp"
#include "core/storage/sqlite/dialect.hpp"
#include "core/storage/sqlite/job_rows.hpp"
#include "core/storage/sqlite/jobs_cancel.hpp"
#include "core/storage/sqlite/transaction.hpp"
#include "core/time.hpp"

namespace drovek {

namespace {

// Finishes the batch, then cancels what waits on each of its jobs, in the
// batch's own transaction: a job finished here never leaves dependents
// Pending behind it for good. A dependent that is itself in the batch is
// already archived when the cascade comes to it and is left as it is.
Result<std::uint64_t> finish_pending_jobs(sqlite::Connection& connection, std::vector<Job>& jobs, std::int64_t now,
                                          JobMove move, const std::string& reason) {
  for (Job& job : jobs) {
    finish_job(job, move, now, reason);
    DROVEK_TRY(sqlite_archive_job(connection, job));
  }
  for (const Job& job : jobs) {
    DROVEK_TRY(sqlite_cascade_dependents(connection, job.id, kReasonDependencyCancelled, now, job.namespace_));
  }
  return jobs.size();
}

// Runs batches of `select` until one comes back short of the batch limit.
Result<std::uint64_t> finish_in_batches(const SqliteBackend& backend, const SqlStatement& select, std::int64_t now,
                                        JobMove move, const std::string& reason) {
  std::uint64_t total = 0;
  for (;;) {
    DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
    DROVEK_TRY_ASSIGN(const std::uint64_t finished,
                      sqlite::run_transaction(*connection, sqlite::TxMode::Immediate, [&]() -> Result<std::uint64_t> {
                        DROVEK_TRY_ASSIGN(auto jobs, connection->query_all<Job>(select, sqlite::job_from_row));
                        return finish_pending_jobs(*connection, jobs, now, move, reason);
                      }));
    total += finished;
    if (finished < static_cast<std::uint64_t>(sql::kPendingBatchLimit)) return total;
  }
}

}  // namespace

Result<std::uint64_t> sqlite_expire_pending_jobs(const SqliteBackend& backend, std::int64_t now) {
  return finish_in_batches(backend, sql::select_jobs_expired_pending(sqlite::kDialect, now), now, JobMove::Expire,
                           "expired");
}

Result<std::uint64_t> sqlite_revoke_task(const SqliteBackend& backend, const std::string& task_name) {
  return finish_in_batches(backend, sql::select_jobs_pending_by_task(sqlite::kDialect, task_name), now_ms(),
                           JobMove::CancelPending, "revoked");
}

Result<std::uint64_t> sqlite_purge_queue(const SqliteBackend& backend, const std::string& queue) {
  return finish_in_batches(backend, sql::select_jobs_pending_by_queue(sqlite::kDialect, queue), now_ms(),
                           JobMove::CancelPending, "purged");
}

}  // namespace drovek
