/*
 * Hands each outcome of a run to the shared logic in sql_ops, along with the backend's pool rather
 * than a connection, so no connection is checked out here. Results and errors come back unchanged.
 * The pool pointer is dereferenced unchecked, so the backend must hold one.
 */
#include "core/storage/sqlite/outcomes.hpp"

#include "core/storage/sql_ops/outcomes.hpp"
#include "core/storage/sqlite/pool.hpp"

namespace drovek {

Status sqlite_complete_job(const SqliteBackend& backend, const std::vector<JobSuccess>& successes,
                           const std::optional<std::string>& namespace_) {
  return sql_ops::complete_jobs(*backend.pool, successes, namespace_);
}

Result<FailureStored> sqlite_fail_attempt(const SqliteBackend& backend, const FailedAttempt& attempt,
                                          const AfterFailure& after, const std::optional<std::string>& namespace_) {
  return sql_ops::fail_attempt(*backend.pool, attempt, after, namespace_);
}

Result<std::optional<Job>> sqlite_cancel_run(const SqliteBackend& backend, const CancelledRun& run,
                                             const std::optional<std::string>& namespace_) {
  return sql_ops::cancel_run(*backend.pool, run, namespace_);
}

Status sqlite_fail_job(const SqliteBackend& backend, const Job& job, const std::string& error,
                       const std::optional<std::string>& marker) {
  return sql_ops::fail_job(*backend.pool, job, error, marker);
}

// No namespace is passed down, unlike for completing, failing an attempt or cancelling: the job is
// named by its id alone.
Result<bool> sqlite_requeue_job(const SqliteBackend& backend, const std::string& job_id, std::int64_t scheduled_at) {
  return sql_ops::requeue_job(*backend.pool, job_id, scheduled_at);
}

}  // namespace drovek
