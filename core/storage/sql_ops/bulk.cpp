#include "core/storage/sql_ops/bulk.hpp"

#include <vector>

#include "core/storage/job_state.hpp"
#include "core/storage/sql_common/job_rows.hpp"
#include "core/storage/sql_common/jobs_select.hpp"
#include "core/storage/sql_ops/archive.hpp"
#include "core/storage/sql_ops/dependencies.hpp"
#include "core/time.hpp"

namespace drovek::sql_ops {

namespace {

// Finishes the batch, then cancels what waits on each of its jobs, in the
// batch's own transaction: a job finished here never leaves dependents
// Pending behind it for good. A dependent that is itself in the batch is
// already archived when the cascade comes to it and is left as it is.
Result<std::uint64_t> finish_pending_jobs(sql::Connection& connection, std::vector<Job>& jobs, std::int64_t now,
                                          JobMove move, const std::string& reason) {
  for (Job& job : jobs) {
    finish_job(job, move, now, reason);
    DROVEK_TRY(archive_job(connection, job));
  }
  for (const Job& job : jobs) {
    DROVEK_TRY(cascade_dependents(connection, job.id, kReasonDependencyCancelled, now, job.namespace_));
  }
  return jobs.size();
}

// Runs batches of the select until one comes back short of the batch limit.
template <class Select>
Result<std::uint64_t> finish_in_batches(sql::ConnectionPool& pool, Select&& select, std::int64_t now, JobMove move,
                                        const std::string& reason) {
  std::uint64_t total = 0;
  for (;;) {
    DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
    DROVEK_TRY_ASSIGN(const std::uint64_t finished,
                      sql::run_transaction(*connection, sql::TxKind::Write, [&]() -> Result<std::uint64_t> {
                        DROVEK_TRY_ASSIGN(auto jobs, connection->query_all<Job>(select(connection->dialect()),
                                                                                sql::job_from_row));
                        return finish_pending_jobs(*connection, jobs, now, move, reason);
                      }));
    total += finished;
    if (finished < static_cast<std::uint64_t>(sql::kPendingBatchLimit)) return total;
  }
}

}  // namespace

Result<std::uint64_t> expire_pending_jobs(sql::ConnectionPool& pool, std::int64_t now) {
  return finish_in_batches(
      pool, [&](SqlDialect dialect) { return sql::select_jobs_expired_pending(dialect, now); }, now, JobMove::Expire,
      "expired");
}

Result<std::uint64_t> revoke_task(sql::ConnectionPool& pool, const std::string& task_name) {
  return finish_in_batches(
      pool, [&](SqlDialect dialect) { return sql::select_jobs_pending_by_task(dialect, task_name); }, now_ms(),
      JobMove::CancelPending, "revoked");
}

Result<std::uint64_t> purge_queue(sql::ConnectionPool& pool, const std::string& queue) {
  return finish_in_batches(
      pool, [&](SqlDialect dialect) { return sql::select_jobs_pending_by_queue(dialect, queue); }, now_ms(),
      JobMove::CancelPending, "purged");
}

}  // namespace drovek::sql_ops
