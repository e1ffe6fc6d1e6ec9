/*
 * Carries out requests on a single job: cancelling it while Pending, flagging a stop, reading that
 * flag and writing progress. Cancelling a Pending job ends it at once and moves it to the archive,
 * whereas a stop request only sets a flag on the row, which is_cancel_requested reads back. Work
 * that must check a row and then change it runs in a write transaction on the writer connection;
 * single statements need neither.
 */
#include "core/storage/sql_ops/job_control.hpp"

#include "core/storage/job_state.hpp"
#include "core/storage/sql_common/job_rows.hpp"
#include "core/storage/sql_common/jobs_select.hpp"
#include "core/storage/sql_common/jobs_update.hpp"
#include "core/storage/sql_ops/archive.hpp"
#include "core/storage/sql_ops/dependencies.hpp"
#include "core/storage/sql_ops/execution_claims.hpp"
#include "core/storage/sql_ops/support.hpp"
#include "core/time.hpp"

namespace drovek::sql_ops {

Result<bool> cancel_job(sql::ConnectionPool& pool, const std::string& job_id,
                        const std::optional<std::string>& namespace_) {
  // The job and its dependents are stamped with this same time.
  const std::int64_t now = now_ms();
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Writer));
  const SqlDialect dialect = connection->dialect();
  // The job and what waits on it finish in one transaction: no crash
  // between the steps can leave a dependent Pending for ever behind a job
  // that will never complete.
  return sql::run_transaction(*connection, sql::TxKind::Write, [&]() -> Result<bool> {
    // The status to select by comes from the rule for the CancelPending move, so the query and
    // finish_job follow the same rule. A job already claimed does not match and is left alone.
    DROVEK_TRY_ASSIGN(auto job, connection->query_one<Job>(
                                    sql::select_jobs_by_id_and_status(dialect, job_id,
                                                                      *job_move_rule(JobMove::CancelPending).from),
                                    sql::job_from_row));
    if (!job || (namespace_ && job->namespace_ != namespace_)) return false;
    // The order matters: finish_job updates the job in memory, archive_job then stores that
    // result, and cascade_dependents requires the root to have left the live table already.
    finish_job(*job, JobMove::CancelPending, now, std::nullopt);
    DROVEK_TRY(archive_job(*connection, *job));
    DROVEK_TRY(cascade_dependents(*connection, job->id, kReasonDependencyCancelled, now, namespace_));
    return true;
  });
}

Result<bool> request_cancel(sql::ConnectionPool& pool, const std::string& job_id,
                            const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  DROVEK_TRY_ASSIGN(const std::int64_t changed,
                    connection->execute(sql::update_jobs_cancel_request(connection->dialect(), job_id, namespace_)));
  // No row changed means the request found nothing to flag, which is reported as false and not as
  // an error.
  return changed > 0;
}

Result<bool> is_cancel_requested(sql::ConnectionPool& pool, const std::string& job_id,
                                 const std::optional<std::string>& namespace_) {
  // The namespace is read along with the flag, since the query selects by id alone and the
  // comparison is made below.
  struct Flag {
    bool requested;
    std::optional<std::string> namespace_;
  };
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  DROVEK_TRY_ASSIGN(auto flag, connection->query_one<Flag>(
                                   sql::select_jobs_cancel_requested(connection->dialect(), job_id),
                                   [](const sql::Row& row) { return Flag{row.flag(0), row.opt_text(1)}; }));
  if (!flag) return false;
  if (namespace_ && flag->namespace_ != namespace_) return false;
  return flag->requested;
}

Status update_progress(sql::ConnectionPool& pool, const std::string& job_id, std::int32_t progress,
                       const std::optional<std::string>& namespace_, const std::optional<ExecutionClaim>& claim) {
  // Both ends are allowed: 0 and 100 pass, while -1 and 101 are refused before a connection is
  // leased.
  if (progress < 0 || progress > 100) return CoreError::invalid_input("progress must be between 0 and 100");
  // A report with a claim reads the claim and then writes, so it takes the writer for its
  // transaction. One without a claim is a single update and can use any connection.
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(claim ? sql::Use::Writer : sql::Use::Any));
  const auto write = [&]() -> Status {
    DROVEK_TRY_ASSIGN(const std::int64_t changed, connection->execute(sql::update_jobs_progress(
                                                      connection->dialect(), job_id, progress, namespace_)));
    if (changed == 0) return job_not_found(job_id);
    return {};
  };
  if (!claim) return write();
  return sql::run_transaction(*connection, sql::TxKind::Write, [&]() -> Status {
    // The check and the write share one transaction, so a report from a run that has lost the job
    // cannot overwrite the progress of the run that now holds it.
    DROVEK_TRY_ASSIGN(const bool held, runs_under(*connection, job_id, claim, namespace_));
    if (!held) return CoreError{ErrorKind::JobTakenBack, job_id};
    return write();
  });
}

}  // namespace drovek::sql_ops
