#include "core/storage/dispatch/registry.hpp"

#include "core/storage/dispatch/route.hpp"
#include "core/storage/sqlite/registry.hpp"

namespace drovek {

using dispatch::route;

Status storage_register_worker(const StorageBackend& backend, const WorkerRegistration& registration) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_register_worker(b, registration); });
}

Status storage_deregister_worker(const StorageBackend& backend, const std::string& worker_id) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_deregister_worker(b, worker_id); });
}

Status storage_worker_heartbeat(const StorageBackend& backend, const std::string& worker_id,
                                const std::optional<std::string>& resource_health) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_worker_heartbeat(b, worker_id, resource_health); });
}

Status storage_touch_worker(const StorageBackend& backend, const std::string& worker_id) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_touch_worker(b, worker_id); });
}

Result<std::vector<std::string>> storage_list_live_worker_ids(const StorageBackend& backend, std::int64_t cutoff) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_list_live_worker_ids(b, cutoff); });
}

Status storage_register_periodic(const StorageBackend& backend, const PeriodicTaskRecord& task) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_register_periodic(b, task); });
}

Result<std::vector<PeriodicTaskRecord>> storage_list_periodic(const StorageBackend& backend) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_list_periodic(b); });
}

Result<std::vector<PeriodicTaskRecord>> storage_due_periodic(const StorageBackend& backend, std::int64_t now) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_due_periodic(b, now); });
}

Result<bool> storage_pause_periodic(const StorageBackend& backend, const std::string& name, bool enabled) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_pause_periodic(b, name, enabled); });
}

Result<bool> storage_delete_periodic(const StorageBackend& backend, const std::string& name) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_delete_periodic(b, name); });
}

Status storage_advance_periodic(const StorageBackend& backend, const std::string& name, std::int64_t last_run,
                                std::int64_t next_run) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_advance_periodic(b, name, last_run, next_run); });
}

}  // namespace drovek
