#pragma once
// The registries on the backend the queue holds: running workers and their
// heartbeats, and periodic tasks.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/backend.hpp"
#include "core/storage/records.hpp"
#include "core/storage/worker_registration.hpp"

namespace drovek {

Status storage_register_worker(const StorageBackend& backend, const WorkerRegistration& registration);
Status storage_deregister_worker(const StorageBackend& backend, const std::string& worker_id);
// Stamps the heartbeat and replaces the health report (none clears it). A
// worker whose row is gone (reaped while it stalled) is written back, so
// the jobs it still runs are not taken for orphans.
Status storage_worker_heartbeat(const StorageBackend& backend, const std::string& worker_id,
                                const std::optional<std::string>& resource_health);
// Stamps the heartbeat alone, leaving the health report as it is; a worker
// without a row is written back like the heartbeat's.
Status storage_touch_worker(const StorageBackend& backend, const std::string& worker_id);
// Workers whose last heartbeat is at or after `cutoff`.
Result<std::vector<std::string>> storage_list_live_worker_ids(const StorageBackend& backend, std::int64_t cutoff);

Status storage_register_periodic(const StorageBackend& backend, const PeriodicTaskRecord& task);
Result<std::vector<PeriodicTaskRecord>> storage_list_periodic(const StorageBackend& backend);
// Every enabled task whose next run has come, however late.
Result<std::vector<PeriodicTaskRecord>> storage_due_periodic(const StorageBackend& backend, std::int64_t now);
// Pauses (false) or resumes (true) the task; false when no task has the name.
Result<bool> storage_pause_periodic(const StorageBackend& backend, const std::string& name, bool enabled);
Result<bool> storage_delete_periodic(const StorageBackend& backend, const std::string& name);
// A name without a task is no error.
Status storage_advance_periodic(const StorageBackend& backend, const std::string& name, std::int64_t last_run,
                                std::int64_t next_run);

}  // namespace drovek
