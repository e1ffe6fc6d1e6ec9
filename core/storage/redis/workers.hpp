#pragma once
// The worker registry on Redis: worker:{id}, a hash of the worker's
// registration and heartbeat fields (a field left out when the worker gave
// no value), and workers:all, the set of registered ids. A worker is
// listed, counted alive and reaped only through the set. The same
// operations, arguments and results as the SQL backends'.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/records.hpp"
#include "core/storage/redis/backend.hpp"
#include "core/storage/worker_registration.hpp"

namespace drovek {

// Registers the worker as "active", stamped now, unless a live process
// holds its id: a registered worker under the id whose heartbeat is at most
// 30000 ms old. None when registered (a holder gone stale is overwritten
// whole); the holder's record when the id is taken. Checked and written in
// one script.
Result<std::optional<WorkerRecord>> redis_register_worker(const RedisBackend& backend,
                                                          const WorkerRegistration& registration);
// Registers the worker over the record `seen`, of a holder its caller knows
// to be gone; false when the record changed meanwhile (the holder beat, or
// another process took it over).
Result<bool> redis_take_over_worker(const RedisBackend& backend, const WorkerRegistration& registration,
                                    const WorkerRecord& seen);
Status redis_deregister_worker(const RedisBackend& backend, const std::string& worker_id);
// Stamps the heartbeat and replaces the health report (none clears it). A
// worker reaped while it stalled is registered again, so the jobs it still
// runs are not taken for orphans.
Status redis_worker_heartbeat(const RedisBackend& backend, const std::string& worker_id,
                              const std::optional<std::string>& resource_health);
// Stamps the heartbeat alone, leaving the health report as it is; a reaped
// worker is registered again like the heartbeat's.
Status redis_touch_worker(const RedisBackend& backend, const std::string& worker_id);
// Registered workers whose last heartbeat is at or after `cutoff`.
Result<std::vector<std::string>> redis_list_live_worker_ids(const RedisBackend& backend, std::int64_t cutoff);
// Every registered worker, in no order; a field that does not read takes
// its default ("default" queues, "active", 0, or absent).
Result<std::vector<WorkerRecord>> redis_list_workers(const RedisBackend& backend);
// "draining" when `draining`, else "active", written with no look at the
// registry: an unregistered id gets a hash holding only its status, which
// stays out of every listing (workers:all names the registered ones) and
// gives way to the id's next registration.
Status redis_set_worker_status(const RedisBackend& backend, const std::string& worker_id, bool draining);
// Removes the workers dead at `now`, whose last heartbeat is more than 30000
// ms before it or missing, and returns exactly the ids it removed. Each is
// checked again as it is removed, in one script: a heartbeat that came
// after the first look saves its worker.
Result<std::vector<std::string>> redis_reap_dead_workers(const RedisBackend& backend, std::int64_t now);

}  // namespace drovek
