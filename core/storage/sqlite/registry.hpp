#pragma once
// The SQLite backend's registries: running workers and periodic tasks.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/records.hpp"
#include "core/storage/sqlite/backend.hpp"
#include "core/storage/worker_registration.hpp"

namespace drovek {

// Replaces any row of the same id whole: a worker registering again under an
// old id starts afresh as "active".
Status sqlite_register_worker(const SqliteBackend& backend, const WorkerRegistration& registration);
Status sqlite_deregister_worker(const SqliteBackend& backend, const std::string& worker_id);
Status sqlite_worker_heartbeat(const SqliteBackend& backend, const std::string& worker_id,
                               const std::optional<std::string>& resource_health);
Status sqlite_touch_worker(const SqliteBackend& backend, const std::string& worker_id);
Result<std::vector<std::string>> sqlite_list_live_worker_ids(const SqliteBackend& backend, std::int64_t cutoff);

// Replaces the whole row of the name; a re-registered task has no last run.
Status sqlite_register_periodic(const SqliteBackend& backend, const PeriodicTaskRecord& task);
Result<std::vector<PeriodicTaskRecord>> sqlite_list_periodic(const SqliteBackend& backend);
Result<std::vector<PeriodicTaskRecord>> sqlite_due_periodic(const SqliteBackend& backend, std::int64_t now);
Result<bool> sqlite_pause_periodic(const SqliteBackend& backend, const std::string& name, bool enabled);
Result<bool> sqlite_delete_periodic(const SqliteBackend& backend, const std::string& name);
Status sqlite_advance_periodic(const SqliteBackend& backend, const std::string& name, std::int64_t last_run,
                               std::int64_t next_run);

}  // namespace drovek
