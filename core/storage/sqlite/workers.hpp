#pragma once
// The worker registry: one row per running worker, kept fresh by heartbeats.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/sqlite/backend.hpp"
#include "core/storage/worker_registration.hpp"

namespace drovek {

// Replaces any row of the same id whole: a worker registering again under an
// old id starts afresh as "active".
Status sqlite_register_worker(const SqliteBackend& backend, const WorkerRegistration& registration);
Status sqlite_deregister_worker(const SqliteBackend& backend, const std::string& worker_id);
// Stamps the heartbeat and replaces the health report (none clears it); a
// worker without a row is not created.
Status sqlite_worker_heartbeat(const SqliteBackend& backend, const std::string& worker_id,
                               const std::optional<std::string>& resource_health);
// Workers whose last heartbeat is at or after `cutoff`.
Result<std::vector<std::string>> sqlite_list_live_worker_ids(const SqliteBackend& backend, std::int64_t cutoff);

}  // namespace drovek
