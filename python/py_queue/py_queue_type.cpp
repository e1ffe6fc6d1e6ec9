/*
 * Builds the Python class for PyQueue on the first request and hands out the same pointer
 * afterwards. A builder starts with the class name and doc text, each method group adds its part
 * to it, and only then is the type object made.
 */
#include "python/py_queue/py_queue_type.hpp"

#include "python/py_queue/method_groups.hpp"

namespace drovek::python {

namespace {

// CPython splits this text at the "--" line: the part before it becomes __text_signature__, the
// rest __doc__. The defaults written here are only shown to readers and set nothing, so they must
// be kept in step with the constructor's own.
constexpr const char* kQueueDoc =
    "PyQueue(db_path=\".drovek/drovek.db\", workers=0, default_retry=3, default_timeout=300, default_priority=0, "
    "result_ttl=None, backend=\"sqlite\", db_url=None, schema=\"drovek\", pool_size=None, "
    "scheduler_poll_interval_ms=50, scheduler_reap_interval=100, scheduler_cleanup_interval=1200, "
    "scheduler_batch_size=1, namespace=None, push_dispatch=False, dlq_auto_retry_delay=None, dlq_auto_retry_max=1, "
    "retention=None, auto_migrate=True)\n--\n\nThe core queue engine exposed to Python.";

PyTypeObject* build() {
  QueueClass queue_class("PyQueue", kQueueDoc);
  add_construction(queue_class);
  add_schema_methods(queue_class);
  add_enqueue_methods(queue_class);
  add_job_methods(queue_class);
  add_listing_methods(queue_class);
  add_worker_methods(queue_class);
  add_contract_methods(queue_class);
  add_history_methods(queue_class);
  add_settings_lock_methods(queue_class);
  add_queue_control_methods(queue_class);
  add_periodic_methods(queue_class);
  add_task_record_methods(queue_class);
  add_topic_methods(queue_class);
  add_topic_log_methods(queue_class);
  add_workflow_submit_methods(queue_class);
  add_workflow_query_methods(queue_class);
  add_workflow_node_result_methods(queue_class);
  add_workflow_fan_out_methods(queue_class);
  add_workflow_node_state_methods(queue_class);
  add_workflow_lifecycle_methods(queue_class);
  return queue_class.build();
}

}  // namespace

PyTypeObject* py_queue_type() {
  // A plain pointer, not a function-local static: building runs Python code,
  // and a static's guard could deadlock against the interpreter lock.
  static PyTypeObject* type = nullptr;
  // The pointer is stored only after build() returns, so an exception leaves it null and the next
  // call tries again.
  if (type == nullptr) type = build();
  return type;
}

}  // namespace drovek::python
