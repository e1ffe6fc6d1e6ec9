/*
 * Stores how runs ended: completed, failed, cancelled, shed or put back. The public calls take the
 * time where they need it, lease a writer connection and open one write transaction; the `_in`
 * helpers do the work inside it, so a batch can run several of them under a single commit.
 * Completions, failed attempts and cancelled runs share one pattern: recognise a repeat by its
 * stored metric, check the claim, move the job, delete the claim and write the metric. The repeat
 * check has to come before the claim check, because the first try already deleted the claim.
 */
#include "core/storage/sql_ops/outcomes.hpp"

#include <span>
#include <unordered_map>

#include "core/storage/job_origin.hpp"
#include "core/storage/job_state.hpp"
#include "core/storage/sql_common/job_errors.hpp"
#include "core/storage/sql_common/job_rows.hpp"
#include "core/storage/sql_common/jobs_insert.hpp"
#include "core/storage/sql_common/jobs_select.hpp"
#include "core/storage/sql_common/jobs_update.hpp"
#include "core/storage/sql_common/task_metrics.hpp"
#include "core/storage/sql_ops/archive.hpp"
#include "core/storage/sql_ops/change_notice.hpp"
#include "core/storage/sql_ops/chunks.hpp"
#include "core/storage/sql_ops/dependencies.hpp"
#include "core/storage/sql_ops/execution_claims.hpp"
#include "core/storage/sql_ops/jobs_read.hpp"
#include "core/storage/sql_ops/support.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace drovek::sql_ops {

namespace {

// Besides its use as a measurement, this row is what stored_before later looks for, so an outcome
// has to write it in the same transaction as the job's move. An outcome that brings no metric id
// gets a fresh one and cannot be recognised when it is sent again.
Status insert_metric(sql::Connection& connection, const std::string& metric_id, const std::string& task_name,
                     const std::string& job_id, std::int64_t wall_time_ns, bool succeeded,
                     const std::optional<std::string>& namespace_, std::int64_t now) {
  const sql::TaskMetricInsert row{metric_id_or_fresh(metric_id), task_name, job_id, wall_time_ns, 0, succeeded, now,
                                  namespace_};
  return connection.execute_deferred(sql::insert_task_metrics(connection.dialect(), row));
}

// Whether an earlier try of this outcome was stored: its metric is there.
Result<bool> stored_before(sql::Connection& connection, const std::string& metric_id, const std::string& job_id) {
  // Without an id there is nothing to look up, so the outcome counts as new.
  if (metric_id.empty()) return false;
  // The id must belong to this very job; the same metric id stored for another job is no match.
  // The row's content is not read, only whether there is one.
  DROVEK_TRY_ASSIGN(const auto found, connection.query_one<bool>(
                                          sql::select_task_metrics_of_job(connection.dialect(), metric_id, job_id),
                                          [](const sql::Row&) { return true; }));
  return found.has_value();
}

// A running job as an outcome reads it, with the claim it runs under.
struct RunningRow {
  // An outcome that names no claim passes whatever is held. One that names a claim needs an equal
  // one: a job with no claim held does not match it.
  bool runs_under(const std::optional<ExecutionClaim>& claim) const { return !claim || held == claim; }

  Job job;
  std::optional<ExecutionClaim> held;
};

// An outcome refused: the job is not running, or, for an outcome that
// names its claim, no longer under that claim.
CoreError not_running_under(const std::string& job_id, const std::optional<ExecutionClaim>& claim) {
  // The two kinds let a caller tell a run that lost its job to someone else from a job that is
  // simply not running.
  if (claim) return CoreError{ErrorKind::JobTakenBack, job_id};
  return job_not_found(job_id);
}

// Looks only among live jobs and takes no namespace, so callers have to check visibility
// themselves. None means the job has finished or does not exist.
Result<std::optional<Job>> live_job(sql::Connection& connection, const std::string& job_id) {
  return connection.query_one<Job>(sql::select_jobs_by_id(connection.dialect(), job_id), sql::job_from_row);
}

// Moves the live row to the dead letters and the archive, with its
// dependents failed, on the caller's transaction. The entry carries the
// marker as its metadata when one is given; the job's own metadata still
// decides its dead-letter retry count.
Status dead_letter(sql::Connection& connection, Job row, const std::string& error,
                   const std::optional<std::string>& marker, std::int64_t now) {
  // The marker goes into a copy, so the archived job keeps its own metadata and only the
  // dead-letter entry shows the marker. The execution claim is not touched here; callers delete it
  // first.
  Job entry_job = row;
  if (marker) entry_job.metadata = marker;
  const sql::DeadLetterInsert entry{uuid_v7(), entry_job, error, now, dlq_retry_count_from_metadata(row.metadata),
                                    topic_fields_from_notes(row.notes)};
  DROVEK_TRY(connection.execute_deferred(sql::insert_dead_letter(connection.dialect(), entry)));
  // Changes the job in memory, and archive_job then stores it in that state, so the two calls
  // cannot swap places.
  finish_job(row, JobMove::DeadLetter, now, error);
  DROVEK_TRY(archive_job(connection, row));
  return cascade_dependents(connection, row.id, kReasonDependencyFailed, now, row.namespace_);
}

Status complete_jobs_in(sql::Connection& connection, const std::vector<JobSuccess>& successes,
                        const std::optional<std::string>& namespace_, std::int64_t now) {
  if (successes.empty()) return {};
  const SqlDialect dialect = connection.dialect();
  std::vector<std::string> ids;
  ids.reserve(successes.size());
  for (const JobSuccess& success : successes) ids.push_back(success.job_id);
  // Every row is read first, with its claim, in as few statements as the
  // id lists allow; the writes that follow go out with the COMMIT.
  std::unordered_map<std::string, RunningRow> running;
  // The namespace is part of the statement, so a job outside it is missing from the map just like
  // one that is not running, and both are refused the same way below.
  DROVEK_TRY(for_each_chunk(ids, [&](std::span<const std::string> chunk) -> Status {
    return connection.scan(sql::select_jobs_running_whole_by_ids(dialect, chunk, namespace_),
                           [&](const sql::Row& row) {
                             Job job = sql::job_from_row(row);
                             // The id is copied before the job is moved into the map; reading it
                             // from `job` within the same call could find it already moved from.
                             const std::string id = job.id;
                             running.emplace(id, RunningRow{std::move(job), claim_columns(row, sql::kClaimColumnsAfterJob)});
                             return true;
                           });
  }));
  // Holds only the jobs completed by this call. A repeat that is skipped stays out, since the
  // transaction that stored its metric released its dependents too.
  std::vector<std::string> completed;
  completed.reserve(successes.size());
  for (const JobSuccess& success : successes) {
    auto found = running.find(success.job_id);
    // A job given twice is found once: the second is no longer running.
    if (found == running.end() || !found->second.runs_under(success.claim)) {
      // A job that is no longer running may be the result of this same outcome sent twice. If its
      // metric is there, the success is skipped and the rest of the list goes on; otherwise the
      // error ends the whole call.
      DROVEK_TRY_ASSIGN(const bool stored, stored_before(connection, success.metric_id, success.job_id));
      if (stored) continue;
      return not_running_under(success.job_id, success.claim);
    }
    // The job is moved out before the erase, which invalidates `found`. Erasing is what makes a
    // second success for the same id miss the map.
    Job job = std::move(found->second.job);
    running.erase(found);
    finish_job(job, JobMove::Complete, now, std::nullopt);
    // The result has to be set before archive_job, which is handed this copy of the job and not
    // the live row.
    job.result = success.result;
    DROVEK_TRY(archive_job(connection, job));
    DROVEK_TRY(delete_execution_claim(connection, success.job_id));
    // The metric takes the namespace of the job itself, so it is filled in even when the call
    // names none.
    DROVEK_TRY(insert_metric(connection, success.metric_id, success.task_name, success.job_id,
                             success.metric_wall_time_ns(), true, job.namespace_, now));
    completed.push_back(success.job_id);
  }
  // After the archive moves: on PostgreSQL a delete waits for an enqueue
  // that holds the row for a new dependent, whose edge is then counted.
  return release_waiting_dependents(connection, completed);
}

Result<FailureStored> fail_attempt_in(sql::Connection& connection, const FailedAttempt& attempt,
                                      const AfterFailure& after, const std::optional<std::string>& namespace_,
                                      std::int64_t now) {
  const SqlDialect dialect = connection.dialect();
  FailureStored stored;
  DROVEK_TRY_ASSIGN(stored.job, load_job(connection, attempt.job_id, namespace_));
  // A repeat ends here with an answer built from the job as it stands now, so the attempt error
  // and the metric are not written twice and no second retry is spent.
  DROVEK_TRY_ASSIGN(const bool stored_earlier, stored_before(connection, attempt.metric_id, attempt.job_id));
  if (stored_earlier) return failure_stored_before(std::move(stored.job), attempt, after);
  DROVEK_TRY_ASSIGN(const bool held, runs_under(connection, attempt.job_id, attempt.claim, namespace_));
  if (!held) return CoreError{ErrorKind::JobTakenBack, attempt.job_id};
  // A namespace confines the claim and the attempt error to its own jobs.
  if (stored.job || !namespace_) {
    // The claim goes before the job moves, for a retry as much as for a dead letter, so the job
    // does not keep the claim of a run that is over.
    DROVEK_TRY(delete_execution_claim(connection, attempt.job_id));
    DROVEK_TRY(connection.execute_deferred(
        sql::insert_job_errors(dialect, uuid_v7(), attempt.job_id, attempt.attempt, attempt.error, now)));
  }
  // Written even when no job was found, so that a repeat of this attempt is still recognised.
  DROVEK_TRY(insert_metric(connection, attempt.metric_id, attempt.task_name, attempt.job_id, attempt.wall_time_ns,
                           false, namespace_, now));
  if (const auto* retry = std::get_if<RetryAt>(&after)) {
    // Runs at once and not deferred, because the number of changed rows decides `retried`. It is 0
    // when the statement finds no job to put back, and that is reported as not retried, not as an
    // error.
    DROVEK_TRY_ASSIGN(const std::int64_t changed, connection.execute(sql::update_jobs_schedule_retry(
                                                      dialect, attempt.job_id, retry->at, namespace_)));
    stored.retried = changed > 0;
    // Only a retry that is already due is announced: with `now` at 1000, a retry at 1000 is, one
    // at 1500 is not, as nobody could claim it yet.
    if (stored.retried && retry->at <= now) DROVEK_TRY(announce_claimable(connection));
    return stored;
  }
  if (!stored.job) return stored;
  // Only a live job moves: one already archived keeps its end.
  DROVEK_TRY_ASSIGN(auto row, live_job(connection, attempt.job_id));
  if (!row) return stored;
  // Reached only when `after` is not a retry, so std::get finds the dead-letter move. The live row
  // was read without a namespace, but load_job above has already shown that the job is visible in
  // it.
  DROVEK_TRY(dead_letter(connection, std::move(*row), attempt.error, std::get<DeadLetterMove>(after).marker, now));
  return stored;
}

Result<std::optional<Job>> cancel_run_in(sql::Connection& connection, const CancelledRun& run,
                                         const std::optional<std::string>& namespace_, std::int64_t now) {
  // A repeat returns the job as it now stands and writes nothing, so its dependents are not
  // cancelled a second time.
  DROVEK_TRY_ASSIGN(const bool stored_earlier, stored_before(connection, run.metric_id, run.job_id));
  if (stored_earlier) return load_job(connection, run.job_id, namespace_);
  DROVEK_TRY_ASSIGN(const bool held, runs_under(connection, run.job_id, run.claim, namespace_));
  if (!held) return CoreError{ErrorKind::JobTakenBack, run.job_id};
  DROVEK_TRY_ASSIGN(auto row, live_job(connection, run.job_id));
  // A namespace confines the claim and the move to its own jobs.
  bool visible = !namespace_ || (row && row->namespace_ == namespace_);
  // With no live row the job may have finished already, and the archive then tells whether it
  // belongs to the namespace. A live row of another namespace needs no such look: it stays
  // invisible, and neither its claim nor the job is touched.
  if (!visible && !row) {
    DROVEK_TRY_ASSIGN(const auto archived, load_job(connection, run.job_id, namespace_));
    visible = archived.has_value();
  }
  if (visible) DROVEK_TRY(delete_execution_claim(connection, run.job_id));
  // A visible job that is already archived keeps the end it has; only its claim is deleted and the
  // metric written.
  if (row && visible) {
    finish_job(*row, JobMove::CancelByRequest, now, "cancelled by request");
    DROVEK_TRY(archive_job(connection, *row));
    // Follows the archive move in the same transaction, so dependents are never cancelled while
    // the job itself stays live.
    DROVEK_TRY(cascade_dependents(connection, row->id, kReasonDependencyCancelled, now, namespace_));
  }
  DROVEK_TRY(
      insert_metric(connection, run.metric_id, run.task_name, run.job_id, run.wall_time_ns, false, namespace_, now));
  // Read again instead of returning `row`, so the caller gets the stored state, also when there
  // was no live row to move.
  return load_job(connection, run.job_id, namespace_);
}

}  // namespace

Status complete_jobs(sql::ConnectionPool& pool, const std::vector<JobSuccess>& successes,
                     const std::optional<std::string>& namespace_) {
  // Nothing to store, so no connection is leased. complete_jobs_in checks this again because
  // store_outcomes calls it directly, often without successes.
  if (successes.empty()) return {};
  const std::int64_t now = now_ms();
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Writer));
  return sql::run_transaction(*connection, sql::TxKind::Write,
                              [&]() -> Status { return complete_jobs_in(*connection, successes, namespace_, now); });
}

Result<FailureStored> fail_attempt(sql::ConnectionPool& pool, const FailedAttempt& attempt, const AfterFailure& after,
                                   const std::optional<std::string>& namespace_) {
  const std::int64_t now = now_ms();
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Writer));
  return sql::run_transaction(*connection, sql::TxKind::Write, [&]() -> Result<FailureStored> {
    return fail_attempt_in(*connection, attempt, after, namespace_, now);
  });
}

Result<std::optional<Job>> cancel_run(sql::ConnectionPool& pool, const CancelledRun& run,
                                      const std::optional<std::string>& namespace_) {
  const std::int64_t now = now_ms();
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Writer));
  return sql::run_transaction(*connection, sql::TxKind::Write, [&]() -> Result<std::optional<Job>> {
    return cancel_run_in(*connection, run, namespace_, now);
  });
}

Result<OutcomesGrouped> store_outcomes(sql::ConnectionPool& pool, const OutcomeBatch& batch,
                                       const std::optional<std::string>& namespace_) {
  // One instant serves the whole batch, so all its jobs finish at the same time and each retry is
  // judged due or not against the same clock reading.
  const std::int64_t now = now_ms();
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Writer));
  return sql::run_transaction(*connection, sql::TxKind::Write, [&]() -> Result<OutcomesGrouped> {
    OutcomesGrouped stored;
    stored.failures.reserve(batch.failures.size());
    // Results are added in the order of the batch, so `stored.failures[i]` answers
    // `batch.failures[i]`, and the cancellations below work the same way. Successes return no
    // entry of their own.
    for (const DecidedFailure& failure : batch.failures) {
      DROVEK_TRY_ASSIGN(FailureStored one, fail_attempt_in(*connection, failure.attempt, failure.after, namespace_, now));
      stored.failures.push_back(std::move(one));
    }
    stored.cancels.reserve(batch.cancels.size());
    for (const CancelledRun& run : batch.cancels) {
      DROVEK_TRY_ASSIGN(auto job, cancel_run_in(*connection, run, namespace_, now));
      stored.cancels.push_back(std::move(job));
    }
    // Runs last, so a success sees what the failures and cancellations before it did: a job that
    // one of them has moved is no longer running here.
    DROVEK_TRY(complete_jobs_in(*connection, batch.successes, namespace_, now));
    return stored;
  });
}

Status fail_job(sql::ConnectionPool& pool, const Job& job, const std::string& error,
                const std::optional<std::string>& marker) {
  const std::int64_t now = now_ms();
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Writer));
  return sql::run_transaction(*connection, sql::TxKind::Write, [&]() -> Status {
    DROVEK_TRY(delete_execution_claim(*connection, job.id));
    // Only the id of the passed `job` is used. The row is read afresh, because the caller's copy
    // may be older than what is stored.
    DROVEK_TRY_ASSIGN(auto row, live_job(*connection, job.id));
    // A late or repeated failure of a job that already finished must not
    // put a completed job into the dead letters.
    if (!row) return {};
    return dead_letter(*connection, std::move(*row), error, marker, now);
  });
}

Result<bool> requeue_job(sql::ConnectionPool& pool, const std::string& job_id, std::int64_t scheduled_at) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Writer));
  return sql::run_transaction(*connection, sql::TxKind::Write, [&]() -> Result<bool> {
    // The statement itself tests whether the job can go back, and the changed count gives the
    // answer, so there is no gap between a check and the update.
    DROVEK_TRY_ASSIGN(const std::int64_t changed,
                      connection->execute(sql::update_jobs_requeue(connection->dialect(), job_id, scheduled_at)));
    // The claim is left alone here, since nothing was put back.
    if (changed == 0) return false;
    DROVEK_TRY(delete_execution_claim(*connection, job_id));
    return true;
  });
}

}  // namespace drovek::sql_ops
