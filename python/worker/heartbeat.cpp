// PyQueue.worker_heartbeat: keeps a running worker's row fresh, so that its
// execution claims are not taken over by another scheduler's recovery.
#include "core/storage/dispatch/registry.hpp"
#include "python/py_queue/method_groups.hpp"
#include "python/worker/worker_methods.hpp"

namespace drovek::python {

namespace {

// Only the stamp: electing a reaper and removing dead workers is not part
// of this method yet, so no worker is ever reported as reaped.
std::vector<std::string> worker_heartbeat(const PyQueue& queue, std::string worker_id,
                                          std::optional<std::string> resource_health) {
  bind::unwrap(storage_worker_heartbeat(queue.backend, worker_id, resource_health));
  return {};
}

}  // namespace

void add_heartbeat_method(QueueClass& queue_class) {
  queue_class.method<&worker_heartbeat>(
      "worker_heartbeat($self, worker_id, resource_health=None)\n--\n\n"
      "Update the heartbeat for a running worker. Called from Python every 5s.\n"
      "Returns a list of worker IDs that were reaped as dead.");
}

}  // namespace drovek::python
