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

// Registers the worker as "active", stamped now, unless a live process
// holds its id: a row under the id whose heartbeat is fresh (at most 30000
// ms old). None when registered (a row of a holder gone stale is
// overwritten); the holder's row when the id is taken.
Result<std::optional<WorkerRecord>> storage_register_worker(const StorageBackend& backend,
                                                            const WorkerRegistration& registration);
// Registers the worker over the row `seen`, of a holder its caller knows to
// be gone (a process of this host that no longer exists); false when the
// row changed meanwhile (the holder beat, or another took it over).
Result<bool> storage_take_over_worker(const StorageBackend& backend, const WorkerRegistration& registration,
                                      const WorkerRecord& seen);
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
Result<std::vector<WorkerRecord>> storage_list_workers(const StorageBackend& backend);
// Writes "draining" when `draining`, else "active"; an id without a row is no
// error.
Status storage_set_worker_status(const StorageBackend& backend, const std::string& worker_id, bool draining);
// Removes the workers dead at `now`, whose last heartbeat is more than 30000
// ms before it (one exactly 30000 ms old is live), and returns exactly the
// ids it removed.
Result<std::vector<std::string>> storage_reap_dead_workers(const StorageBackend& backend, std::int64_t now);
// Whether `worker_id` now holds the lock "drovek:reaper" (15000 ms, renewed
// by its holder's every heartbeat): the one worker that sweeps away what
// dead workers leave behind.
Result<bool> storage_elect_reaper(const StorageBackend& backend, const std::string& worker_id);
// The reaper's sweep, run on every heartbeat of every worker: only the holder
// of the lock "drovek:reaper" (15000 ms, kept by its own heartbeats) removes
// the dead workers, so the scan runs once per cluster and each death is
// reported once. The ids removed by this call; empty for any other caller
// and on any failure, which is logged instead, so a heartbeat never fails
// because of the reaper.
std::vector<std::string> reap_dead_workers(const StorageBackend& backend, const std::string& worker_id);

// Periodic schedules. Each belongs to the namespace of the queue that
// registered it (`PeriodicTaskRecord::namespace_`, none for none): the
// operations below reach only the schedules of the namespace they are
// given, so one namespace's workers never fire, list or change another's.
// A schedule stored before schedules recorded their namespace belongs to no
// namespace known (`namespace_recorded` false), and every namespace reaches
// it as before, until a registration of its name takes it. Names stay
// unique in the store.

// Registers the schedule, or replaces the one of its name in its namespace,
// or takes the one of no namespace known into it. False, writing nothing,
// when another namespace holds the name. A call past what the store keeps
// (value_limits.hpp) is refused, writing nothing.
Result<bool> storage_register_periodic(const StorageBackend& backend, const PeriodicTaskRecord& task);
Result<std::vector<PeriodicTaskRecord>> storage_list_periodic(const StorageBackend& backend,
                                                              const std::optional<std::string>& namespace_);
// Every enabled task of the namespace whose next run lies from `from` to
// `now`, both included. The periodic step passes the earliest next run as
// `from`, which leaves out nothing that has come and keeps the read in the
// schedules' index on every store.
Result<std::vector<PeriodicTaskRecord>> storage_due_periodic(const StorageBackend& backend,
                                                             const std::optional<std::string>& namespace_,
                                                             std::int64_t from, std::int64_t now);
// The earliest next run later than `after` of the namespace's enabled
// tasks, or none: the first entry past `after` of the namespace's index of
// schedules, so its cost grows neither with the tasks stored nor with other
// namespaces'.
Result<std::optional<std::int64_t>> storage_next_periodic_run(const StorageBackend& backend,
                                                              const std::optional<std::string>& namespace_,
                                                              std::int64_t after);
// Pauses (false) or resumes (true) the task; false when the namespace has
// no task of the name.
Result<bool> storage_pause_periodic(const StorageBackend& backend, const std::string& name,
                                    const std::optional<std::string>& namespace_, bool enabled);
Result<bool> storage_delete_periodic(const StorageBackend& backend, const std::string& name,
                                     const std::optional<std::string>& namespace_);
// Moves the schedule to `last_run` and `next_run` only while its next run is
// still `expected_next_run`: true when this call changed it, so that of the
// schedulers that read one due run exactly one goes on to enqueue it. A name
// without a task in the namespace is no error (false).
Result<bool> storage_advance_periodic(const StorageBackend& backend, const std::string& name,
                                      const std::optional<std::string>& namespace_, std::int64_t expected_next_run,
                                      std::optional<std::int64_t> last_run, std::int64_t next_run);

}  // namespace drovek
