/*
 * Turns each call about jobs into one call on the store the queue runs on. route picks the arm by
 * the kind of backend held: the SQL arm is a generic lambda limited to types that meet SqlBackend
 * and works on the pool from sql_pool, while the Redis arm is handed the backend itself. The calls
 * that store jobs check their payloads first and return early on a failure, before either arm can
 * insert anything. No state is kept here, so the rules on transactions, namespaces and claims are
 * carried out by the functions called.
 */
#include "core/storage/dispatch/jobs.hpp"

#include "core/storage/dispatch/route.hpp"
#include "core/storage/dispatch/sql_backend.hpp"
#include "core/storage/dispatch/value_limits.hpp"
#include "core/storage/redis/job_control.hpp"
#include "core/storage/redis/job_reads.hpp"
#include "core/storage/redis/job_stats.hpp"
#include "core/storage/redis/job_store.hpp"
#include "core/storage/sql_ops/dependencies.hpp"
#include "core/storage/sql_ops/job_control.hpp"
#include "core/storage/sql_ops/jobs_read.hpp"
#include "core/storage/sql_ops/jobs_store.hpp"
#include "core/storage/sql_ops/stats.hpp"

namespace drovek {

using dispatch::route;
using dispatch::SqlBackend;

Result<Job> storage_insert_job(const StorageBackend& backend, NewJob request) {
  // The pointer and the count of one let a single job go through the same check as a batch,
  // without a copy. It has to come before the move below, which may leave the request empty.
  DROVEK_TRY(storage_check_payloads(backend, {&request, 1}));
  // Both arms move from the same request, which works because just the arm for the held backend
  // runs.
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::store_job(sql_pool(b), std::move(request)); },
               [&](const RedisBackend& b) { return redis_insert_job(b, std::move(request)); });
}

Result<std::vector<Job>> storage_enqueue_batch(const StorageBackend& backend, std::vector<NewJob> requests) {
  // The batch is checked as a whole before any of it is stored: with three requests and a bad
  // payload in the third, the first two are not stored either.
  DROVEK_TRY(storage_check_payloads(backend, requests));
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::enqueue_batch(sql_pool(b), std::move(requests)); },
               [&](const RedisBackend& b) { return redis_enqueue_batch(b, std::move(requests)); });
}

// The job returned may be one stored earlier, so its id and payload need not be those of this
// request.
Result<Job> storage_enqueue_unique(const StorageBackend& backend, NewJob request) {
  // Runs before the unique key is looked up, so a payload past the limits is refused even when an
  // active job already holds the key.
  DROVEK_TRY(storage_check_payloads(backend, {&request, 1}));
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::enqueue_unique(sql_pool(b), std::move(request)); },
               [&](const RedisBackend& b) { return redis_enqueue_unique(b, std::move(request)); });
}

Result<std::vector<Job>> storage_enqueue_unique_batch(const StorageBackend& backend, std::vector<NewJob> requests) {
  // One failing payload refuses the whole vector, including requests that would merely have been
  // answered with an existing job.
  DROVEK_TRY(storage_check_payloads(backend, requests));
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::enqueue_unique_batch(sql_pool(b), std::move(requests)); },
               [&](const RedisBackend& b) { return redis_enqueue_unique_batch(b, std::move(requests)); });
}

// A missing job is a successful Result around an empty optional, so callers test for failure first
// and for presence second.
Result<std::optional<Job>> storage_get_job(const StorageBackend& backend, const std::string& job_id,
                                           NamespaceRef namespace_) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::get_job(sql_pool(b), job_id, namespace_); },
               [&](const RedisBackend& b) { return redis_get_job(b, job_id, namespace_); });
}

// Slots match the ids by position: for the ids a, b and c with b missing, the result is a job, an
// empty optional and a job. Callers can pair the two vectors by index.
Result<std::vector<std::optional<Job>>> storage_get_jobs(const StorageBackend& backend,
                                                         const std::vector<std::string>& job_ids,
                                                         NamespaceRef namespace_) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::get_jobs(sql_pool(b), job_ids, namespace_); },
               [&](const RedisBackend& b) { return redis_get_jobs(b, job_ids, namespace_); });
}

// Counts archived jobs as well as live ones, so finished work stays in the figures after it leaves
// the live table.
Result<QueueStats> storage_stats_by_queue(const StorageBackend& backend, const std::string& queue,
                                          NamespaceRef namespace_) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::stats_by_queue(sql_pool(b), queue, namespace_); },
               [&](const RedisBackend& b) { return redis_stats_by_queue(b, queue, namespace_); });
}

// The count is a reading of one moment; other workers can start or finish jobs of the task before
// the caller acts on it.
Result<std::int64_t> storage_count_running_by_task(const StorageBackend& backend, const std::string& task_name,
                                                   NamespaceRef namespace_) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::count_running_by_task(sql_pool(b), task_name, namespace_); },
               [&](const RedisBackend& b) { return redis_count_running_by_task(b, task_name, namespace_); });
}

// Works with storage_request_cancel: this one ends a job that has not started, the other flags one
// that has. A job claimed just before the call gives false here, and the caller can then ask it to
// stop instead.
Result<bool> storage_cancel_job(const StorageBackend& backend, const std::string& job_id, NamespaceRef namespace_) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::cancel_job(sql_pool(b), job_id, namespace_); },
               [&](const RedisBackend& b) { return redis_cancel_job(b, job_id, namespace_); });
}

Result<bool> storage_request_cancel(const StorageBackend& backend, const std::string& job_id,
                                    NamespaceRef namespace_) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::request_cancel(sql_pool(b), job_id, namespace_); },
               [&](const RedisBackend& b) { return redis_request_cancel(b, job_id, namespace_); });
}

// Reads the flag that storage_request_cancel sets. Setting it does not end the job by itself; the
// run has to look and stop.
Result<bool> storage_is_cancel_requested(const StorageBackend& backend, const std::string& job_id,
                                         NamespaceRef namespace_) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::is_cancel_requested(sql_pool(b), job_id, namespace_); },
               [&](const RedisBackend& b) { return redis_is_cancel_requested(b, job_id, namespace_); });
}

// Without a claim there is no run to compare with, so code that is executing the job should pass
// its own. Otherwise a run whose job was taken back could overwrite the progress of the run that
// followed it.
Status storage_update_progress(const StorageBackend& backend, const std::string& job_id, std::int32_t progress,
                               NamespaceRef namespace_, const std::optional<ExecutionClaim>& claim) {
  return route(
      backend,
      [&](const SqlBackend auto& b) { return sql_ops::update_progress(sql_pool(b), job_id, progress, namespace_, claim); },
      [&](const RedisBackend& b) { return redis_update_progress(b, job_id, progress, namespace_, claim); });
}

// Looks up the chain, where storage_get_dependents looks down it: if B waits for A, this gives A
// for B, and the other gives B for A.
Result<std::vector<std::string>> storage_get_dependencies(const StorageBackend& backend, const std::string& job_id,
                                                          NamespaceRef namespace_) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::get_dependencies(sql_pool(b), job_id, namespace_); },
               [&](const RedisBackend& b) { return redis_get_dependencies(b, job_id, namespace_); });
}

Result<std::vector<std::string>> storage_get_dependents(const StorageBackend& backend, const std::string& job_id,
                                                        NamespaceRef namespace_) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::get_dependents(sql_pool(b), job_id, namespace_); },
               [&](const RedisBackend& b) { return redis_get_dependents(b, job_id, namespace_); });
}

}  // namespace drovek
