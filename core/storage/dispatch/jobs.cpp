#include "core/storage/dispatch/jobs.hpp"

#include "core/storage/dispatch/route.hpp"
#include "core/storage/sqlite/jobs.hpp"

namespace drovek {

using dispatch::route;

Result<Job> storage_insert_job(const StorageBackend& backend, NewJob request) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_store_job(b, std::move(request)); });
}

Result<std::vector<Job>> storage_enqueue_batch(const StorageBackend& backend, std::vector<NewJob> requests) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_enqueue_batch(b, std::move(requests)); });
}

Result<Job> storage_enqueue_unique(const StorageBackend& backend, NewJob request) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_enqueue_unique(b, std::move(request)); });
}

Result<std::vector<Job>> storage_enqueue_unique_batch(const StorageBackend& backend, std::vector<NewJob> requests) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_enqueue_unique_batch(b, std::move(requests)); });
}

Result<std::optional<Job>> storage_get_job(const StorageBackend& backend, const std::string& job_id,
                                           NamespaceRef namespace_) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_get_job(b, job_id, namespace_); });
}

Result<QueueStats> storage_stats_by_queue(const StorageBackend& backend, const std::string& queue,
                                          NamespaceRef namespace_) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_stats_by_queue(b, queue, namespace_); });
}

Result<std::int64_t> storage_count_running_by_task(const StorageBackend& backend, const std::string& task_name,
                                                   NamespaceRef namespace_) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_count_running_by_task(b, task_name, namespace_); });
}

Result<bool> storage_cancel_job(const StorageBackend& backend, const std::string& job_id, NamespaceRef namespace_) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_cancel_job(b, job_id, namespace_); });
}

Result<bool> storage_request_cancel(const StorageBackend& backend, const std::string& job_id,
                                    NamespaceRef namespace_) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_request_cancel(b, job_id, namespace_); });
}

Result<bool> storage_is_cancel_requested(const StorageBackend& backend, const std::string& job_id,
                                         NamespaceRef namespace_) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_is_cancel_requested(b, job_id, namespace_); });
}

Status storage_update_progress(const StorageBackend& backend, const std::string& job_id, std::int32_t progress,
                               NamespaceRef namespace_) {
  return route(backend,
               [&](const SqliteBackend& b) { return sqlite_update_progress(b, job_id, progress, namespace_); });
}

Result<std::vector<std::string>> storage_get_dependencies(const StorageBackend& backend, const std::string& job_id,
                                                          NamespaceRef namespace_) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_get_dependencies(b, job_id, namespace_); });
}

Result<std::vector<std::string>> storage_get_dependents(const StorageBackend& backend, const std::string& job_id,
                                                        NamespaceRef namespace_) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_get_dependents(b, job_id, namespace_); });
}

}  // namespace drovek
