#include "python/worker/registration.hpp"

#include <signal.h>
#include <sys/utsname.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "core/json/utf8.hpp"
#include "core/storage/dispatch/registry.hpp"
#include "core/util/per_process.hpp"

namespace drovek::python {

std::string host_name() {
  struct utsname names {};
  if (uname(&names) != 0) return {};
  return json::utf8_lossy(names.nodename);
}

namespace {

// A holder whose heartbeat lands between its row being read and taken over
// is looked at afresh, a few times.
constexpr int kTakeOverAttempts = 3;

// The worker ids this process's own run_worker calls hold now: a row of
// this process under such an id is a worker still running here.
struct HeldHere {
  std::mutex mutex;
  std::set<std::string> ids;
};

// A forked child holds none of its parent's ids, and starts with a table of
// its own. Made as the module loads; outlives every exit hook.
auto* const held_per_process = new util::PerProcess<HeldHere>(std::make_shared<HeldHere>());

HeldHere& held_here() { return held_per_process->own(); }

bool held_by_this_process(const std::string& worker_id) {
  HeldHere& held = held_here();
  std::lock_guard lock(held.mutex);
  return held.ids.count(worker_id) > 0;
}

bool gone_from_this_host(const WorkerRecord& holder, const WorkerRegistration& registration) {
  if (!holder.pid || *holder.pid <= 0 || holder.hostname != registration.hostname) return false;
  return kill(static_cast<pid_t>(*holder.pid), 0) != 0 && errno == ESRCH;
}

// Whether the id's row names no live process other than this one's
// registration: a row that only heartbeats stamped (worker_heartbeat
// alone writes no host, pid or instance), a row of this very process whose
// run under the id has ended, or a row of a process of this host that no
// longer exists (a worker restarted right after a crash).
bool free_to_take(const WorkerRecord& holder, const WorkerRegistration& registration) {
  if (!holder.pid && !holder.hostname && !holder.instance) return true;
  if (holder.pid == registration.pid && holder.hostname == registration.hostname) {
    return !held_by_this_process(registration.worker_id);
  }
  return gone_from_this_host(holder, registration);
}

}  // namespace

Result<std::optional<WorkerRecord>> register_worker(const StorageBackend& backend,
                                                    const WorkerRegistration& registration) {
  std::optional<WorkerRecord> holder;
  for (int attempt = 0; attempt < kTakeOverAttempts; ++attempt) {
    DROVEK_TRY_ASSIGN(holder, storage_register_worker(backend, registration));
    if (!holder) break;
    if (!free_to_take(*holder, registration)) return holder;
    DROVEK_TRY_ASSIGN(const bool taken, storage_take_over_worker(backend, registration, *holder));
    if (taken) {
      holder.reset();
      break;
    }
  }
  if (!holder) {
    HeldHere& held = held_here();
    std::lock_guard lock(held.mutex);
    held.ids.insert(registration.worker_id);
  }
  return holder;
}

Status deregister_worker(const StorageBackend& backend, const std::string& worker_id) {
  {
    HeldHere& held = held_here();
    std::lock_guard lock(held.mutex);
    held.ids.erase(worker_id);
  }
  return storage_deregister_worker(backend, worker_id);
}

}  // namespace drovek::python
