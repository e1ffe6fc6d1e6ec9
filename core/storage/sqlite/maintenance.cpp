/*
 * Connects the SQLite backend to the housekeeping operations in `sql_ops` by handing each of them
 * the backend's connection pool. Nothing here borrows a connection, opens a transaction or reads
 * the clock; times, filters and limits go through as the caller gave them, and results and errors
 * come back unchanged. A change in what an operation does therefore belongs in `sql_ops`, while a
 * change of signature has to be made at both levels.
 */
#include "core/storage/sqlite/maintenance.hpp"

#include "core/storage/sql_ops/archive.hpp"
#include "core/storage/sql_ops/bulk.hpp"
#include "core/storage/sql_ops/dead_letters.hpp"
#include "core/storage/sql_ops/retention.hpp"
#include "core/storage/sql_ops/scans.hpp"
#include "core/storage/sqlite/pool.hpp"

namespace drovek {

using Namespace = std::optional<std::string>;

// The caller supplies the current time, so several steps of one maintenance round can work with
// the same instant.
Result<std::uint64_t> sqlite_expire_pending_jobs(const SqliteBackend& backend, std::int64_t now) {
  return sql_ops::expire_pending_jobs(*backend.pool, now);
}

// The task name is the only filter handed on.
Result<std::uint64_t> sqlite_revoke_task(const SqliteBackend& backend, const std::string& task_name) {
  return sql_ops::revoke_task(*backend.pool, task_name);
}

// Like the revocation by task, but selected by queue name.
Result<std::uint64_t> sqlite_purge_queue(const SqliteBackend& backend, const std::string& queue) {
  return sql_ops::purge_queue(*backend.pool, queue);
}

Result<std::vector<Job>> sqlite_list_running_jobs(const SqliteBackend& backend, std::int64_t now,
                                                  const Namespace& namespace_) {
  return sql_ops::list_running_jobs(*backend.pool, now, namespace_);
}

// The extra `unclaimed_before` makes this an overload distinct from the scan that takes only
// workers and namespace, so leaving the argument out does not select this function.
Result<std::vector<ClaimedJob>> sqlite_find_unclaimed_running_jobs(const SqliteBackend& backend,
                                                                   const std::vector<std::string>& live_workers,
                                                                   std::int64_t unclaimed_before,
                                                                   const Namespace& namespace_) {
  return sql_ops::find_unclaimed_running_jobs(*backend.pool, live_workers, unclaimed_before, namespace_);
}

// Asks from the other side: the caller names one owner instead of listing the workers that are
// alive.
Result<std::vector<Job>> sqlite_list_running_jobs_claimed_by(const SqliteBackend& backend, const std::string& owner,
                                                             const Namespace& namespace_) {
  return sql_ops::list_running_jobs_claimed_by(*backend.pool, owner, namespace_);
}

// `cutoff`, `retry_ceiling` and `limit` are all integers and convert into one another, so the
// compiler would not catch a swapped pair; keep the order equal to that of the `sql_ops` call.
Result<std::vector<DeadJobEntry>> sqlite_list_dead_for_auto_retry(const SqliteBackend& backend, std::int64_t cutoff,
                                                                  std::int32_t retry_ceiling,
                                                                  const Namespace& namespace_,
                                                                  const std::vector<std::string>& queues,
                                                                  std::int64_t limit) {
  return sql_ops::list_dead_for_auto_retry(*backend.pool, cutoff, retry_ceiling, namespace_, queues, limit);
}

// Works on a single entry, and the string it returns is passed on untouched.
Result<std::string> sqlite_retry_dead(const SqliteBackend& backend, const std::string& entry_id,
                                      const Namespace& namespace_) {
  return sql_ops::retry_dead(*backend.pool, entry_id, namespace_);
}

Result<std::uint64_t> sqlite_archive_old_jobs(const SqliteBackend& backend, std::int64_t cutoff) {
  return sql_ops::archive_old_jobs(*backend.pool, cutoff);
}

// An unset cutoff is forwarded as unset; no default is filled in at this level.
Result<std::uint64_t> sqlite_purge_completed_with_ttl(const SqliteBackend& backend,
                                                      std::optional<std::int64_t> cutoff) {
  return sql_ops::purge_completed_with_ttl(*backend.pool, cutoff);
}

// Treats its optional cutoff the same way as the purge of completed jobs.
Result<std::uint64_t> sqlite_purge_dead_with_ttl(const SqliteBackend& backend, std::optional<std::int64_t> cutoff) {
  return sql_ops::purge_dead_with_ttl(*backend.pool, cutoff);
}

// This and the next two purges have the same shape, so what tells them apart is solely the
// `sql_ops` function each one calls.
Result<std::uint64_t> sqlite_purge_task_logs(const SqliteBackend& backend, std::int64_t cutoff) {
  return sql_ops::purge_task_logs(*backend.pool, cutoff);
}

Result<std::uint64_t> sqlite_purge_task_metrics(const SqliteBackend& backend, std::int64_t cutoff) {
  return sql_ops::purge_task_metrics(*backend.pool, cutoff);
}

Result<std::uint64_t> sqlite_purge_job_errors(const SqliteBackend& backend, std::int64_t cutoff) {
  return sql_ops::purge_job_errors(*backend.pool, cutoff);
}

// Takes the cutoffs as one bundle, together with the time they are to be judged against.
Result<RetentionCounts> sqlite_dry_run_retention(const SqliteBackend& backend, const RetentionCutoffs& cutoffs,
                                                 std::int64_t now) {
  return sql_ops::dry_run_retention(*backend.pool, cutoffs, now);
}

}  // namespace drovek
