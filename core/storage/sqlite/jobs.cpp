/*
 * Binds the job operations to the SQLite backend. Each function dereferences the backend's pool,
 * passes it with the arguments to its counterpart in sql_ops and returns that result unchanged.
 * There is no SQL, transaction or error handling at this level, so a change in how one of these
 * operations behaves belongs in sql_ops. The backend's pool must be set before any call, since it
 * is dereferenced without a check.
 */
#include "core/storage/sqlite/jobs.hpp"

#include "core/storage/sql_ops/dependencies.hpp"
#include "core/storage/sql_ops/job_control.hpp"
#include "core/storage/sql_ops/jobs_read.hpp"
#include "core/storage/sql_ops/jobs_store.hpp"
#include "core/storage/sqlite/pool.hpp"

namespace drovek {

using Namespace = std::optional<std::string>;

// The request is taken by value and moved on, so a caller that still needs its NewJob has to pass
// a copy.
Result<Job> sqlite_store_job(const SqliteBackend& backend, NewJob request) {
  return sql_ops::store_job(*backend.pool, std::move(request));
}

// The vector goes down whole in one call; how a batch is split or rolled back is decided in
// sql_ops.
Result<std::vector<Job>> sqlite_enqueue_batch(const SqliteBackend& backend, std::vector<NewJob> requests) {
  return sql_ops::enqueue_batch(*backend.pool, std::move(requests));
}

Result<Job> sqlite_enqueue_unique(const SqliteBackend& backend, NewJob request) {
  return sql_ops::enqueue_unique(*backend.pool, std::move(request));
}

Result<std::vector<Job>> sqlite_enqueue_unique_batch(const SqliteBackend& backend, std::vector<NewJob> requests) {
  return sql_ops::enqueue_unique_batch(*backend.pool, std::move(requests));
}

// Two layers come back: the Result tells whether the read worked, the optional inside it whether
// there is a job to show. Check them in that order.
Result<std::optional<Job>> sqlite_get_job(const SqliteBackend& backend, const std::string& job_id,
                                          const Namespace& namespace_) {
  return sql_ops::get_job(*backend.pool, job_id, namespace_);
}

Result<QueueStats> sqlite_stats_by_queue(const SqliteBackend& backend, const std::string& queue,
                                         const Namespace& namespace_) {
  return sql_ops::stats_by_queue(*backend.pool, queue, namespace_);
}

Result<std::int64_t> sqlite_count_running_by_task(const SqliteBackend& backend, const std::string& task_name,
                                                  const Namespace& namespace_) {
  return sql_ops::count_running_by_task(*backend.pool, task_name, namespace_);
}

Result<bool> sqlite_cancel_job(const SqliteBackend& backend, const std::string& job_id, const Namespace& namespace_) {
  return sql_ops::cancel_job(*backend.pool, job_id, namespace_);
}

Result<bool> sqlite_request_cancel(const SqliteBackend& backend, const std::string& job_id,
                                   const Namespace& namespace_) {
  return sql_ops::request_cancel(*backend.pool, job_id, namespace_);
}

Result<bool> sqlite_is_cancel_requested(const SqliteBackend& backend, const std::string& job_id,
                                        const Namespace& namespace_) {
  return sql_ops::is_cancel_requested(*backend.pool, job_id, namespace_);
}

// The progress value is handed on as it came; no range is enforced at this level.
Status sqlite_update_progress(const SqliteBackend& backend, const std::string& job_id, std::int32_t progress,
                              const Namespace& namespace_) {
  return sql_ops::update_progress(*backend.pool, job_id, progress, namespace_);
}

Result<std::vector<std::string>> sqlite_get_dependencies(const SqliteBackend& backend, const std::string& job_id,
                                                         const Namespace& namespace_) {
  return sql_ops::get_dependencies(*backend.pool, job_id, namespace_);
}

Result<std::vector<std::string>> sqlite_get_dependents(const SqliteBackend& backend, const std::string& job_id,
                                                       const Namespace& namespace_) {
  return sql_ops::get_dependents(*backend.pool, job_id, namespace_);
}

}  // namespace drovek
