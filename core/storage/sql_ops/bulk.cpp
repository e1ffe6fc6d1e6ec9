#include "core/storage/sql_ops/bulk.hpp"

#include <span>
#include <unordered_set>
#include <vector>

#include "core/storage/job_state.hpp"
#include "core/storage/sql_common/job_rows.hpp"
#include "core/storage/sql_common/jobs_cancel_pending.hpp"
#include "core/storage/sql_common/jobs_select.hpp"
#include "core/storage/sql_ops/chunks.hpp"
#include "core/storage/sql_ops/dependencies.hpp"
#include "core/time.hpp"

namespace drovek::sql_ops {

namespace {

// The batch moves with the statement that cancels Pending jobs as a set.
static_assert(job_move_rule(JobMove::Expire).from == job_move_rule(JobMove::CascadeCancel).from &&
              job_move_rule(JobMove::Expire).to == job_move_rule(JobMove::CascadeCancel).to);
static_assert(job_move_rule(JobMove::CancelPending).from == job_move_rule(JobMove::CascadeCancel).from &&
              job_move_rule(JobMove::CancelPending).to == job_move_rule(JobMove::CascadeCancel).to);

std::vector<std::string> ids_of(const std::vector<Job>& jobs) {
  std::vector<std::string> ids;
  ids.reserve(jobs.size());
  for (const Job& job : jobs) ids.push_back(job.id);
  return ids;
}

// Finishes the batch as one set, then cancels what waits on each job it
// moved (in batch order, for the jobs something waits on), in the batch's
// own transaction: a job finished here never leaves dependents Pending
// behind it for good. Only jobs still Pending move; one a worker claimed
// after the select (PostgreSQL reads without locking) runs on, is not
// counted and cascades nothing. A dependent that is itself in the batch is
// already archived when the cascade comes to it and is left as it is.
// The count moved.
Result<std::uint64_t> finish_pending_jobs(sql::Connection& connection, const std::vector<Job>& jobs,
                                          std::int64_t now, const std::string& reason) {
  const SqlDialect dialect = connection.dialect();
  const std::vector<std::string> ids = ids_of(jobs);
  std::uint64_t moved = 0;
  std::unordered_set<std::string> waited_for;  // among the moved
  DROVEK_TRY(for_each_chunk(ids, [&](std::span<const std::string> chunk) -> Status {
    const std::vector<SqlStatement> statements = sql::cancel_pending_jobs_by_ids(dialect, chunk, now, reason);
    for (std::size_t i = 0; i + 1 < statements.size(); ++i) {
      DROVEK_TRY(connection.execute(statements[i]));
    }
    std::vector<std::string> moved_here;
    DROVEK_TRY(connection.query(statements.back(), [&](const sql::Row& row) -> Status {
      moved_here.push_back(row.text(0));
      return {};
    }));
    if (moved_here.empty()) return {};
    moved += moved_here.size();
    return connection.query(sql::select_job_dependencies_waited_for(dialect, moved_here),
                            [&](const sql::Row& row) -> Status {
                              waited_for.insert(row.text(0));
                              return {};
                            });
  }));
  for (const Job& job : jobs) {
    if (!waited_for.contains(job.id)) continue;
    DROVEK_TRY(cascade_dependents(connection, job.id, kReasonDependencyCancelled, now, job.namespace_));
  }
  return moved;
}

// Runs batches of the select until one comes back short of the batch limit;
// the count moved in all of them.
template <class Select>
Result<std::uint64_t> finish_in_batches(sql::ConnectionPool& pool, Select&& select, std::int64_t now,
                                        const std::string& reason) {
  struct Batch {
    std::size_t chosen = 0;
    std::uint64_t moved = 0;
  };
  std::uint64_t total = 0;
  for (;;) {
    DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
    DROVEK_TRY_ASSIGN(const Batch batch, sql::run_transaction(*connection, sql::TxKind::Write, [&]() -> Result<Batch> {
                        DROVEK_TRY_ASSIGN(auto jobs, connection->query_all<Job>(select(connection->dialect()),
                                                                                sql::job_from_listing_row));
                        DROVEK_TRY_ASSIGN(const std::uint64_t moved,
                                          finish_pending_jobs(*connection, jobs, now, reason));
                        return Batch{jobs.size(), moved};
                      }));
    total += batch.moved;
    if (batch.chosen < static_cast<std::size_t>(sql::kPendingBatchLimit)) return total;
  }
}

}  // namespace

Result<std::uint64_t> expire_pending_jobs(sql::ConnectionPool& pool, std::int64_t now,
                                          const std::optional<std::string>& namespace_) {
  return finish_in_batches(
      pool, [&](SqlDialect dialect) { return sql::select_jobs_expired_pending(dialect, now, namespace_); }, now,
      "expired");
}

Result<std::uint64_t> revoke_task(sql::ConnectionPool& pool, const std::string& task_name) {
  return finish_in_batches(
      pool, [&](SqlDialect dialect) { return sql::select_jobs_pending_by_task(dialect, task_name); }, now_ms(),
      "revoked");
}

Result<std::uint64_t> purge_queue(sql::ConnectionPool& pool, const std::string& queue) {
  return finish_in_batches(
      pool, [&](SqlDialect dialect) { return sql::select_jobs_pending_by_queue(dialect, queue); }, now_ms(),
      "purged");
}

}  // namespace drovek::sql_ops
