#pragma once
// The worker's row in the store, from start-up to its drained return.
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/storage/backend.hpp"
#include "core/storage/records.hpp"
#include "core/storage/worker_registration.hpp"

namespace drovek::python {

// The node name the system reports, with invalid UTF-8 replaced by U+FFFD.
std::string host_name();

// Registers the worker under its id unless a live process holds the id:
// none when registered, else the holder's row. A holder is gone once its
// heartbeat is stale, or at once when it ran on this host as a process
// that no longer exists (a worker restarted right after a crash). A row
// that never named a process (one only worker_heartbeat wrote), or one of
// this process that no run_worker of it holds any more, is taken over too.
// Until deregister_worker, this process holds the id.
Result<std::optional<WorkerRecord>> register_worker(const StorageBackend& backend,
                                                    const WorkerRegistration& registration);
Status deregister_worker(const StorageBackend& backend, const std::string& worker_id);

}  // namespace drovek::python
