#include "python/declared_classes.hpp"

#include "python/bind/class_builder.hpp"

namespace drovek::python {

namespace {

// Stands in for the native value until the owning layer defines it.
struct NoValueYet {};

PyTypeObject* declared(PyTypeObject*& slot, const char* name, const char* doc) {
  if (slot == nullptr) slot = bind::ClassBuilder<NoValueYet>(name, doc).build();
  return slot;
}

}  // namespace

PyTypeObject* py_task_config_type() {
  static PyTypeObject* type = nullptr;
  return declared(type, "PyTaskConfig",
                  "PyTaskConfig(name, max_retries=3, retry_backoff=1.0, timeout=300, priority=0, rate_limit=None, "
                  "queue=..., circuit_breaker_threshold=None, circuit_breaker_window=None, "
                  "circuit_breaker_cooldown=None, retry_delays=None, max_retry_delay=None, max_concurrent=None, "
                  "circuit_breaker_half_open_probes=None, circuit_breaker_half_open_success_rate=None, "
                  "max_in_flight_per_task=None, retry_budget=None, on_excess=None)\n--\n\n"
                  "Task configuration exposed to Python.");
}

PyTypeObject* executor_type() {
  static PyTypeObject* type = nullptr;
  return declared(type, "drovek._drovek.Executor",
                  "Executor(address, app_path, tasks, slots, token=None, executor_id=None)\n--\n\n"
                  "A running attachment to a scheduler.\n\n"
                  "Constructed already connected: the handshake happens in `__new__`, so a bad\n"
                  "token or an unreachable scheduler raises here rather than after the pool has\n"
                  "been built.");
}

PyTypeObject* py_result_sender_type() {
  static PyTypeObject* type = nullptr;
  return declared(type, "PyResultSender",
                  "Sender through which the Python package's asynchronous task executor pushes\n"
                  "job results into the same bounded result channel that synchronous tasks use.\n\n"
                  "Asynchronous callers must use only the three non-blocking `try_report_*`\n"
                  "methods: a blocking report made while holding the interpreter lock on the\n"
                  "event-loop thread could wait forever, since the channel is drained by a\n"
                  "thread that needs that lock.");
}

PyTypeObject* py_job_permit_type() {
  static PyTypeObject* type = nullptr;
  return declared(type, "PyJobPermit",
                  "An async-dispatch slot, held by the Python coroutine that is using it.\n\n"
                  "The pool acquires a permit before handing a job to the Python executor, so the\n"
                  "number of async jobs in flight stays bounded. The permit has to outlive the\n"
                  "`submit_job` call \u2014 dispatch returns as soon as the coroutine is scheduled, long\n"
                  "before it runs \u2014 so ownership passes to the coroutine frame itself. CPython then\n"
                  "reclaims it on *every* exit path, including the ones that report nothing: an\n"
                  "escaping `CancelledError`, a loop stopped mid-flight, or a future dropped before\n"
                  "the coroutine ever ran. Releasing from the result-report path instead would leak a\n"
                  "slot permanently on each of those.");
}

PyTypeObject* py_workflow_builder_type() {
  static PyTypeObject* type = nullptr;
  return declared(type, "PyWorkflowBuilder",
                  "PyWorkflowBuilder()\n--\n\nBuilder for a workflow DAG.\n\n"
                  "Construct in Python, add steps, then call `serialize()` to produce\n"
                  "`(dag_json_bytes, step_metadata_json)` for submission.");
}

PyTypeObject* py_workflow_handle_type() {
  static PyTypeObject* type = nullptr;
  return declared(type, "PyWorkflowHandle", "Opaque handle returned from `PyQueue::submit_workflow`.");
}

PyTypeObject* py_workflow_run_status_type() {
  static PyTypeObject* type = nullptr;
  return declared(type, "PyWorkflowRunStatus", "Snapshot of a workflow run's state and per-node status.");
}

PyTypeObject* py_workflow_run_type() {
  static PyTypeObject* type = nullptr;
  return declared(type, "PyWorkflowRun",
                  "One row of the dashboard listing at ``/api/workflows/runs``.\n\n"
                  "Mirrors the core workflow-run record but carries the state as text, so the\n"
                  "shape the dashboard sees stays stable when new states are added. Only the\n"
                  "fields the dashboard renders are exposed.");
}

PyTypeObject* py_workflow_run_node_type() {
  static PyTypeObject* type = nullptr;
  return declared(type, "PyWorkflowRunNode",
                  "One node entry for the dashboard ``/api/workflows/runs/{run_id}`` detail view.\n\n"
                  "Includes compensation columns (added in 0.13.0) so the dashboard can show\n"
                  "\"this node was compensated at ts, comp job xxx\" without an extra query.");
}

}  // namespace drovek::python
