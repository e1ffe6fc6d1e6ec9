#include "python/worker/registration.hpp"

#include <sys/utsname.h>

#include "core/json/utf8.hpp"
#include "core/storage/dispatch/registry.hpp"

namespace drovek::python {

std::string host_name() {
  struct utsname names {};
  if (uname(&names) != 0) return {};
  std::string_view raw(names.nodename);
  std::string repaired;
  for (std::size_t pos = 0; pos < raw.size();) {
    json::Utf8Step step = json::utf8_next(raw, pos);
    json::append_utf8(repaired, step.code_point);
    pos += step.length;
  }
  return repaired;
}

Status register_worker(const StorageBackend& backend, const WorkerRegistration& registration) {
  return storage_register_worker(backend, registration);
}

Status deregister_worker(const StorageBackend& backend, const std::string& worker_id) {
  return storage_deregister_worker(backend, worker_id);
}

}  // namespace drovek::python
