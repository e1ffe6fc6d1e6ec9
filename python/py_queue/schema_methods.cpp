// The methods that concern the queue as a whole: its schema and shutdown.
#include "core/storage/dispatch/open.hpp"
#include "python/py_queue/workflow_ops/store_slot.hpp"
#include "python/bind/gil.hpp"
#include "python/py_queue/method_groups.hpp"

namespace drovek::python {

namespace {

bind::Ref migrate(const PyQueue& queue) {
  MigrationReport report = bind::unwrap_without_gil([&] { return storage_migrate(queue.backend); });
  // The workflow tables have a ledger of their own, beside the queue's.
  report.workflow_applied = migrate_workflow_store(queue);
  bind::Ref result = bind::check(PyDict_New());
  auto set = [&](const char* key, bind::Ref value) {
    bind::check_status(PyDict_SetItemString(result.get(), key, value.get()));
  };
  set("applied", bind::to_py(report.applied));
  set("workflow_applied", bind::to_py(report.workflow_applied));
  set("archived_jobs", bind::to_py(report.archived_jobs));
  set("schemaless", bind::to_py(report.schemaless));
  return result;
}

bool is_migrated(const PyQueue& queue) {
  return bind::unwrap_without_gil([&] { return storage_is_migrated(queue.backend); });
}

void request_shutdown(const PyQueue& queue) { queue.shutdown_requested->exchange(true); }

void forget_shutdown_request(const PyQueue& queue) { queue.shutdown_requested->exchange(false); }

}  // namespace

void add_schema_methods(QueueClass& queue_class) {
  queue_class
      .method<&migrate>(
          "migrate($self)\n--\n\n"
          "Apply any pending schema changes and report what ran, as a dict:\n"
          "``applied``, ``workflow_applied``, ``archived_jobs``, ``schemaless``.\n"
          "Idempotent \u2014 a current database reports empty lists.")
      .method<&is_migrated>(
          "is_migrated($self)\n--\n\n"
          "Whether the core schema has been applied. A catalog read, never DDL, so\n"
          "a queue that gates its own migrations can still tell an empty database\n"
          "apart from one another process already migrated.")
      .method<&request_shutdown>(
          "request_shutdown($self)\n--\n\n"
          "Signal the worker to shut down gracefully: every worker of this queue\n"
          "running in this process starts nothing more, waits up to its drain\n"
          "window for its running jobs, and its run_worker returns. One still\n"
          "starting stops before it claims anything.\n\n"
          "A request stays until it is forgotten, and drovek.Queue.run_worker\n"
          "forgets any made before it is called, even one made right after the\n"
          "worker's thread was started, should it come before that call. To stop\n"
          "such a worker for sure, give it a worker_id of your own and wait until\n"
          "list_workers() lists that id.")
      .method<&forget_shutdown_request>(
          "_forget_shutdown_request($self)\n--\n\n"
          "Forget a request_shutdown not yet taken, so that it stops no worker\n"
          "started from now on; drovek.Queue.run_worker calls it as it begins.");
}

}  // namespace drovek::python
