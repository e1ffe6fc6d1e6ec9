/*
 * Builds the Python type objects of five workflow classes on demand, so that module initialisation
 * can register them. Each accessor owns a static slot and passes it to one shared helper, which
 * fills the slot on the first call and returns the same pointer later. No lock guards the slots,
 * so callers must hold the interpreter lock.
 */
#include "python/declared_classes.hpp"

#include "python/bind/class_builder.hpp"

namespace drovek::python {

namespace {

// Stands in for the native value until the owning layer defines it.
struct NoValueYet {};

PyTypeObject* declared(PyTypeObject*& slot, const char* name, const char* doc) {
  // The slot refers to the accessor's static, so the new type outlives this call. If build()
  // throws, the slot stays null and the next call builds again.
  if (slot == nullptr) slot = bind::ClassBuilder<NoValueYet>(name, doc).build();
  return slot;
}

}  // namespace

PyTypeObject* py_workflow_builder_type() {
  static PyTypeObject* type = nullptr;
  // In a type's doc string CPython takes the part before the "--" line as the call signature and
  // the rest as the text help() shows.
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
