#include "python/worker/registration.hpp"

#include <signal.h>
#include <sys/utsname.h>

#include <cerrno>

#include "core/json/utf8.hpp"
#include "core/storage/dispatch/registry.hpp"

namespace drovek::python {

std::string host_name() {
  struct utsname names {};
  if (uname(&names) != 0) return {};
  return json::utf8_lossy(names.nodename);
}

namespace {

bool gone_from_this_host(const WorkerRecord& holder, const WorkerRegistration& registration) {
  if (!holder.pid || *holder.pid <= 0 || holder.hostname != registration.hostname) return false;
  return kill(static_cast<pid_t>(*holder.pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

Result<std::optional<WorkerRecord>> register_worker(const StorageBackend& backend,
                                                    const WorkerRegistration& registration) {
  DROVEK_TRY_ASSIGN(auto holder, storage_register_worker(backend, registration));
  if (!holder || !gone_from_this_host(*holder, registration)) return holder;
  DROVEK_TRY_ASSIGN(const bool taken, storage_take_over_worker(backend, registration, *holder));
  if (taken) return std::optional<WorkerRecord>{};
  // The row changed under the take-over: whoever holds it now is alive.
  return storage_register_worker(backend, registration);
}

Status deregister_worker(const StorageBackend& backend, const std::string& worker_id) {
  return storage_deregister_worker(backend, worker_id);
}

}  // namespace drovek::python
