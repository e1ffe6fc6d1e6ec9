// PyQueue.list_workers and set_worker_status: the registry of running
// workers as the store holds it, global to the store.
#include "core/storage/dispatch/registry.hpp"
#include "python/bind/gil.hpp"
#include "python/py_queue/dict_builder.hpp"
#include "python/py_queue/method_groups.hpp"
#include "python/worker/worker_methods.hpp"

namespace drovek::python {

namespace {

// Checked before storage and exactly: coercing an unknown text to either
// status would silently un-drain a worker.
void set_worker_status(const PyQueue& queue, std::string worker_id, std::string status) {
  // The comparison is case-sensitive, so "Active" is refused; the raise leaves the function before
  // the store is touched.
  if (status != "active" && status != "draining")
    bind::raise_value_error("unknown worker status '" + status + "' (expected 'active' or 'draining')");
  // Storage takes a flag rather than the text: "draining" passes true and "active" passes false.
  // The interpreter lock is released for the write, so other Python threads run while the store is
  // busy.
  bind::unwrap_without_gil([&] { return storage_set_worker_status(queue.backend, worker_id, status == "draining"); });
}

std::vector<bind::Ref> list_workers(const PyQueue& queue) {
  // The records are read into plain C++ values without the interpreter lock. The dicts are built
  // only after the lock is held again, because creating Python objects requires it.
  const std::vector<WorkerRecord> workers =
      bind::unwrap_without_gil([&] { return storage_list_workers(queue.backend); });
  std::vector<bind::Ref> out;
  out.reserve(workers.size());
  for (const WorkerRecord& worker : workers) {
    // Each record becomes one dict, in the order the store returned them. The keys are what Python
    // callers look up, so renaming one breaks them even though this still compiles.
    out.push_back(DictBuilder()
                      .set("worker_id", worker.worker_id)
                      .set("last_heartbeat", worker.last_heartbeat)
                      .set("queues", worker.queues)
                      .set("status", worker.status)
                      .set("tags", worker.tags)
                      .set("resources", worker.resources)
                      .set("resource_health", worker.resource_health)
                      .set("threads", worker.threads)
                      .set("started_at", worker.started_at)
                      .set("hostname", worker.hostname)
                      .set("pid", worker.pid)
                      .set("pool_type", worker.pool_type)
                      .set("sdk", worker.sdk)
                      .set("sdk_version", worker.sdk_version)
                      .take());
  }
  return out;
}

}  // namespace

// The docstrings follow CPython's form for built-in methods: the first line, up to the "--" and
// blank line, is the signature that help() and inspect read, with $self marking the bound
// argument. Keep it in step with the parameters of the C++ function.
void add_worker_registry_methods(QueueClass& queue_class) {
  queue_class
      .method<&set_worker_status>(
          "set_worker_status($self, worker_id, status)\n--\n\n"
          "Update the status of a worker. An unrecognized status is a caller error —\n"
          "coercing it would silently un-drain a worker.")
      .method<&list_workers>("list_workers($self)\n--\n\nList all registered workers.");
}

}  // namespace drovek::python
