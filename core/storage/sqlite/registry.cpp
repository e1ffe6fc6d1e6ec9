/*
 * Passes worker and periodic-task operations on to the sql_ops functions, handing them the
 * backend's pool rather than a connection, so no connection is checked out and no transaction
 * opened at this level. Results and errors go back to the caller unchanged, and `backend.pool`
 * must be set, since it is dereferenced unchecked.
 */
#include "core/storage/sqlite/registry.hpp"

#include "core/storage/sql_ops/periodic.hpp"
#include "core/storage/sql_ops/workers.hpp"
#include "core/storage/sqlite/pool.hpp"

namespace drovek {

Status sqlite_register_worker(const SqliteBackend& backend, const WorkerRegistration& registration) {
  return sql_ops::register_worker(*backend.pool, registration);
}

Status sqlite_deregister_worker(const SqliteBackend& backend, const std::string& worker_id) {
  return sql_ops::deregister_worker(*backend.pool, worker_id);
}

// An absent `resource_health` is handed on as absent, not turned into an empty string.
Status sqlite_worker_heartbeat(const SqliteBackend& backend, const std::string& worker_id,
                               const std::optional<std::string>& resource_health) {
  return sql_ops::worker_heartbeat(*backend.pool, worker_id, resource_health);
}

Status sqlite_touch_worker(const SqliteBackend& backend, const std::string& worker_id) {
  return sql_ops::touch_worker(*backend.pool, worker_id);
}

// The cut-off is the caller's: no clock is read here.
Result<std::vector<std::string>> sqlite_list_live_worker_ids(const SqliteBackend& backend, std::int64_t cutoff) {
  return sql_ops::list_live_worker_ids(*backend.pool, cutoff);
}

Status sqlite_register_periodic(const SqliteBackend& backend, const PeriodicTaskRecord& task) {
  return sql_ops::register_periodic(*backend.pool, task);
}

Result<std::vector<PeriodicTaskRecord>> sqlite_list_periodic(const SqliteBackend& backend) {
  return sql_ops::list_periodic(*backend.pool);
}

Result<std::vector<PeriodicTaskRecord>> sqlite_due_periodic(const SqliteBackend& backend, std::int64_t now) {
  return sql_ops::due_periodic(*backend.pool, now);
}

// `enabled` goes through uninverted, so the flag carries the state to store, not a request to
// pause.
Result<bool> sqlite_pause_periodic(const SqliteBackend& backend, const std::string& name, bool enabled) {
  return sql_ops::pause_periodic(*backend.pool, name, enabled);
}

Result<bool> sqlite_delete_periodic(const SqliteBackend& backend, const std::string& name) {
  return sql_ops::delete_periodic(*backend.pool, name);
}

// Both times come from the caller; no schedule is evaluated here.
Status sqlite_advance_periodic(const SqliteBackend& backend, const std::string& name, std::int64_t last_run,
                               std::int64_t next_run) {
  return sql_ops::advance_periodic(*backend.pool, name, last_run, next_run);
}

}  // namespace drovek
