/*
 * Ends jobs as cancelled and carries the cancellation to the jobs that wait on them. Cancelling a
 * Pending job and marking a stopped run both go through cancel_one and differ in the load
 * statement, the move and the error text. The cascade collects the downstream ids and finishes
 * those still Pending on the connection it is given, so other finishing code can run it inside its
 * own transaction. The request and query functions work only on a flag of the live row and finish
 * nothing.
 */
#include "core/storage/sqlite/jobs_cancel.hpp"

#include "core/storage/sql_common/jobs_update.hpp"
#include <fmt/format.h>

#include "core/storage/job_state.hpp"
#include "core/storage/sql_common/jobs_select.hpp"
#include "core/storage/sqlite/archive.hpp"
#include "core/storage/sqlite/chunks.hpp"
#include "core/storage/sqlite/dependencies.hpp"
#include "core/storage/sqlite/dialect.hpp"
#include "core/storage/sqlite/job_rows.hpp"
#include "core/storage/sqlite/transaction.hpp"
#include "core/time.hpp"

namespace drovek {

namespace {

// Without a filter every job matches. With one the values must be equal, so the filter "a" rejects
// a job that has no namespace.
bool in_namespace(const Job& job, const std::optional<std::string>& namespace_) {
  return !namespace_ || job.namespace_ == namespace_;
}

// Loads the job and, when it is there (and in the namespace), finishes it by
// `move`, archives it and cancels what waits on it, all in one transaction:
// no crash between the steps can leave a dependent Pending for ever behind
// a job that will never complete. True when it was cancelled.
Result<bool> cancel_one(const SqliteBackend& backend, const SqlStatement& load, JobMove move,
                        std::optional<std::string> error, const std::optional<std::string>& namespace_) {
  // Read once, so the job and the dependents cancelled with it carry the same stamp.
  const std::int64_t now = now_ms();
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout_writer());
  // Immediate takes SQLite's write lock before the load, so no other connection can claim or
  // finish the job between the read and the archiving.
  return sqlite::run_transaction(*connection, sqlite::TxMode::Immediate, [&]() -> Result<bool> {
    DROVEK_TRY_ASSIGN(auto job, connection->query_one<Job>(load, sqlite::job_from_row));
    // A missing job and one in another namespace give the same false, and nothing has been written
    // by then.
    if (!job || !in_namespace(*job, namespace_)) return false;
    finish_job(*job, move, now, std::move(error));
    DROVEK_TRY(sqlite_archive_job(*connection, *job));
    DROVEK_TRY(sqlite_cascade_dependents(*connection, job->id, kReasonDependencyCancelled, now, namespace_));
    return true;
  });
}

// Cancels those of `ids` still Pending: one claimed meanwhile is running
// and is left alone.
Status cancel_pending(sqlite::Connection& connection, const std::vector<std::string>& ids, const std::string& error,
                      std::int64_t now, const std::optional<std::string>& namespace_) {
  // SQLite caps the bound parameters of a statement, so a long list of ids cannot go into a single
  // query.
  return sqlite::for_each_chunk(ids, [&](std::span<const std::string> chunk) -> Status {
    DROVEK_TRY_ASSIGN(auto pending, connection.query_all<Job>(
                                        sql::select_jobs_pending_by_ids(sqlite::kDialect, chunk, namespace_),
                                        sqlite::job_from_row));
    // Nothing cascades further from here, so `ids` must already hold the indirect dependents as
    // well.
    for (Job& job : pending) {
      finish_job(job, JobMove::CascadeCancel, now, error);
      DROVEK_TRY(sqlite_archive_job(connection, job));
    }
    return {};
  });
}

}  // namespace

Result<bool> sqlite_cancel_job(const SqliteBackend& backend, const std::string& job_id,
                               const std::optional<std::string>& namespace_) {
  // The status is part of the load, so a job claimed in the meantime yields no row and the answer
  // is false. The job itself gets no error text; its dependents get "dependency cancelled: " and
  // its id.
  DROVEK_TRY_ASSIGN(const bool cancelled,
                    cancel_one(backend, sql::select_jobs_by_id_and_status(sqlite::kDialect, job_id, JobStatus::Pending),
                               JobMove::CancelPending, std::nullopt, namespace_));
  return cancelled;
}

Status sqlite_mark_job_cancelled(const SqliteBackend& backend, const std::string& job_id,
                                 const std::optional<std::string>& namespace_) {
  // The load has no status condition, so a Running job is found too. The bool is dropped: a job
  // that is already gone counts as success, and only a real error is returned.
  DROVEK_TRY(cancel_one(backend, sql::select_jobs_by_id(sqlite::kDialect, job_id), JobMove::CancelByRequest,
                        "cancelled by request", namespace_));
  return {};
}

Result<bool> sqlite_request_cancel(const SqliteBackend& backend, const std::string& job_id,
                                   const std::optional<std::string>& namespace_) {
  // One statement needs no explicit transaction, because SQLite commits it on its own.
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  DROVEK_TRY_ASSIGN(const std::int64_t changed,
                    connection->execute(sql::update_jobs_cancel_request(sqlite::kDialect, job_id, namespace_)));
  return changed > 0;
}

Result<bool> sqlite_is_cancel_requested(const SqliteBackend& backend, const std::string& job_id,
                                        const std::optional<std::string>& namespace_) {
  // The select is given only the job id, so the namespace is read along with the flag and compared
  // here.
  struct Flag {
    bool requested;
    std::optional<std::string> namespace_;
  };
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  DROVEK_TRY_ASSIGN(auto flag, connection->query_one<Flag>(
                                   sql::select_jobs_cancel_requested(sqlite::kDialect, job_id),
                                   [](const sqlite::Row& row) { return Flag{row.int64(0) != 0, row.opt_text(1)}; }));
  if (!flag) return false;
  if (namespace_ && flag->namespace_ != namespace_) return false;
  return flag->requested;
}

// The caller must already have its transaction open. Each job cancelled here names the root, even
// one that waits on it only through another job: root "j1" with kReasonDependencyFailed gives
// "dependency failed: j1".
Status sqlite_cascade_dependents(sqlite::Connection& connection, const std::string& root_id,
                                 std::string_view reason, std::int64_t now,
                                 const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto dependents, sqlite_collect_dependents(connection, root_id));
  if (dependents.empty()) return {};
  return cancel_pending(connection, dependents, fmt::format("{}: {}", reason, root_id), now, namespace_);
}

}  // namespace drovek
