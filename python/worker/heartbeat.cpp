// PyQueue.worker_heartbeat: keeps a running worker's row fresh, so that its
// execution claims are not taken over by another scheduler's recovery, and
// lets the elected reaper sweep out the workers whose heartbeats stopped.
#include "core/storage/dispatch/registry.hpp"
#include "python/bind/gil.hpp"
#include "python/py_queue/method_groups.hpp"
#include "python/worker/worker_methods.hpp"

namespace drovek::python {

namespace {

// A failing stamp raises and skips the sweep; the sweep itself never fails.
std::vector<std::string> worker_heartbeat(const PyQueue& queue, std::string worker_id,
                                          std::optional<std::string> resource_health) {
  return bind::unwrap_without_gil([&]() -> Result<std::vector<std::string>> {
    DROVEK_TRY(storage_worker_heartbeat(queue.backend, worker_id, resource_health));
    return reap_dead_workers(queue.backend, worker_id);
  });
}

}  // namespace

void add_heartbeat_method(QueueClass& queue_class) {
  queue_class.method<&worker_heartbeat>(
      "worker_heartbeat($self, worker_id, resource_health=None)\n--\n\n"
      "Update the heartbeat for a running worker. Called from Python every 5s.\n"
      "Returns a list of worker IDs that were reaped as dead.\n\n"
      "Only the elected reaper sweeps: every worker running this every 5s makes\n"
      "the dead-worker scan O(N) per cluster, and each returns the same dead ids\n"
      "so a `WORKER_OFFLINE` webhook fires N times per death. A non-leader\n"
      "returns an empty list and emits nothing.");
}

}  // namespace drovek::python
