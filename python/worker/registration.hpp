#pragma once
// The worker's row in the store, from start-up to its drained return.
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/storage/backend.hpp"
#include "core/storage/worker_registration.hpp"

namespace drovek::python {

// The node name the system reports, with invalid UTF-8 replaced by U+FFFD.
std::string host_name();

Status register_worker(const StorageBackend& backend, const WorkerRegistration& registration);
Status deregister_worker(const StorageBackend& backend, const std::string& worker_id);

}  // namespace drovek::python
