/*
 * Settles what becomes of a job after a run: completed into the archive, put back for a later run,
 * or moved to the dead letters. Both completion calls share complete_running, which works on a
 * transaction the caller has opened. Paths that touch several tables do so in one immediate
 * transaction, so a job is never seen half settled. A final failure also cancels the dependents,
 * through the cascade of the cancelling code.
 */
#include "core/storage/sqlite/jobs_finish.hpp"

#include <limits>

#include "core/storage/job_origin.hpp"
#include "core/storage/job_state.hpp"
#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/jobs_insert.hpp"
#include "core/storage/sql_common/jobs_select.hpp"
#include "core/storage/sql_common/jobs_update.hpp"
#include "core/storage/sqlite/archive.hpp"
#include "core/storage/sqlite/dialect.hpp"
#include "core/storage/sqlite/errors.hpp"
#include "core/storage/sqlite/job_rows.hpp"
#include "core/storage/sqlite/jobs_cancel.hpp"
#include "core/storage/sqlite/metrics.hpp"
#include "core/storage/sqlite/transaction.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace drovek {

namespace {

// Completes one Running job on the caller's transaction.
Result<Job> complete_running(sqlite::Connection& connection, const std::string& job_id,
                             const std::optional<Bytes>& result, const std::optional<std::string>& namespace_,
                             std::int64_t now) {
  // Only a Running job is loaded, so completing a job a second time, or after it was cancelled,
  // ends in job_not_found and leaves the archived record alone.
  DROVEK_TRY_ASSIGN(auto job, connection.query_one<Job>(
                                  sql::select_jobs_running_by_id(sqlite::kDialect, job_id, namespace_),
                                  sqlite::job_from_row));
  if (!job) return sqlite::job_not_found(job_id);
  finish_job(*job, JobMove::Complete, now, std::nullopt);
  // Has to be set before the archiving, which takes the job as it stands.
  job->result = result;
  DROVEK_TRY(sqlite_archive_job(connection, *job));
  // Returning *job would copy, as the implicit move applies to a local variable and not to what an
  // optional holds.
  return std::move(*job);
}

// The metric holds signed nanoseconds. A larger value is capped at 9223372036854775807; a plain
// cast would turn 9223372036854775808 into a negative duration.
std::int64_t saturating_ns(std::uint64_t ns) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(ns, kMax));
}

}  // namespace

Status sqlite_complete_job(const SqliteBackend& backend, const std::vector<JobSuccess>& successes,
                           const std::optional<std::string>& namespace_) {
  // Leaves before the writer connection is taken, so an empty batch does not hold up other writes.
  if (successes.empty()) return {};
  const std::int64_t now = now_ms();
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout_writer());
  // The batch stands or falls as a whole: one job that is not Running fails it, and the
  // completions before it are undone. The same id twice has that effect, since the first
  // completion has already archived the job.
  return sqlite::run_transaction(*connection, sqlite::TxMode::Immediate, [&]() -> Status {
    for (const JobSuccess& success : successes) {
      DROVEK_TRY_ASSIGN(const Job job, complete_running(*connection, success.job_id, success.result, namespace_, now));
      DROVEK_TRY(connection->execute(sql::delete_execution_claims_by_job(sqlite::kDialect, success.job_id)));
      // The namespace comes from the stored job and not from the filter, so the metric is
      // attributed correctly when the caller gave no filter.
      DROVEK_TRY(sqlite::insert_metric(*connection,
                                       MetricSample{success.task_name, success.job_id,
                                                    saturating_ns(success.wall_time_ns), 0, true, job.namespace_},
                                       now));
    }
    return {};
  });
}

Status sqlite_mark_job_complete(const SqliteBackend& backend, const std::string& job_id,
                                const std::optional<Bytes>& result, const std::optional<std::string>& namespace_) {
  const std::int64_t now = now_ms();
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout_writer());
  return sqlite::run_transaction(*connection, sqlite::TxMode::Immediate, [&]() -> Status {
    // Completes the job only: unlike sqlite_complete_job, this records no metric and deletes no
    // execution claim, and the returned job is not needed.
    DROVEK_TRY(complete_running(*connection, job_id, result, namespace_, now));
    return {};
  });
}

Status sqlite_schedule_retry(const SqliteBackend& backend, const std::string& job_id, std::int64_t scheduled_at,
                             const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout_writer());
  DROVEK_TRY_ASSIGN(const std::int64_t changed,
                    connection->execute(sql::update_jobs_schedule_retry(sqlite::kDialect, job_id, scheduled_at,
                                                                        namespace_)));
  // No row changed means no job met the conditions of the update. This is an error here, whereas
  // sqlite_requeue_job reports the same case as false.
  if (changed == 0) return sqlite::job_not_found(job_id);
  return {};
}

Result<bool> sqlite_requeue_job(const SqliteBackend& backend, const std::string& job_id, std::int64_t scheduled_at) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout_writer());
  return sqlite::run_transaction(*connection, sqlite::TxMode::Immediate, [&]() -> Result<bool> {
    DROVEK_TRY_ASSIGN(const std::int64_t changed,
                      connection->execute(sql::update_jobs_requeue(sqlite::kDialect, job_id, scheduled_at)));
    if (changed == 0) return false;
    // Deleted only once the job row has changed, and in the same transaction, so a requeued job
    // does not keep the claim of its former run, and a job that was not requeued keeps its claim.
    DROVEK_TRY(connection->execute(sql::delete_execution_claims_by_job(sqlite::kDialect, job_id)));
    return true;
  });
}

Status sqlite_fail_job(const SqliteBackend& backend, const Job& job, const std::string& error,
                       const std::optional<std::string>& metadata) {
  const std::int64_t now = now_ms();
  // The entry carries the caller's record; a replacement metadata text
  // stands in for the job's own, which still decides the retry count.
  Job entry_job = job;
  // Changes only the copy meant for the dead letter; without a replacement the copy keeps the
  // job's own metadata.
  if (metadata) entry_job.metadata = metadata;
  // Built before the writer is checked out, so the metadata and notes are parsed without holding
  // the write lock. The count is read from job.metadata and not from entry_job, whose metadata may
  // just have been replaced.
  const sql::DeadLetterInsert dead_letter{uuid_v7(), entry_job, error, now, dlq_retry_count_from_metadata(job.metadata),
                                          topic_fields_from_notes(job.notes)};
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout_writer());
  return sqlite::run_transaction(*connection, sqlite::TxMode::Immediate, [&]() -> Status {
    // The row is read afresh because the caller's copy may be out of date: the archive gets the
    // stored state, the dead letter the caller's. No status is asked for, so any job still live is
    // taken.
    DROVEK_TRY_ASSIGN(auto row, connection->query_one<Job>(sql::select_jobs_by_id(sqlite::kDialect, job.id),
                                                           sqlite::job_from_row));
    // A late or repeated failure of a job that already finished must not
    // put a completed job into the dead letters.
    if (!row) return {};
    DROVEK_TRY(connection->execute(sql::insert_dead_letter(sqlite::kDialect, dead_letter)));
    finish_job(*row, JobMove::DeadLetter, now, error);
    DROVEK_TRY(sqlite_archive_job(*connection, *row));
    // In the same transaction, so that no dependent stays Pending behind a
    // job that is already dead.
    return sqlite_cascade_dependents(*connection, job.id, kReasonDependencyFailed, now, job.namespace_);
  });
}

}  // namespace drovek
