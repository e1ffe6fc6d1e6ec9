#pragma once
// Each group of PyQueue methods declares itself onto the class here; the
// groups live in files of their own. Every method converts its arguments,
// runs its storage work without the interpreter lock
// (`bind::unwrap_without_gil`), then builds its Python result.
#include "python/bind/class_builder.hpp"
#include "python/py_queue/py_queue.hpp"

namespace drovek::python {

using QueueClass = bind::ClassBuilder<PyQueue>;

void add_construction(QueueClass& queue_class);
void add_schema_methods(QueueClass& queue_class);
void add_enqueue_methods(QueueClass& queue_class);
void add_job_methods(QueueClass& queue_class);
void add_listing_methods(QueueClass& queue_class);
void add_worker_methods(QueueClass& queue_class);
void add_contract_methods(QueueClass& queue_class);
void add_history_methods(QueueClass& queue_class);
void add_settings_lock_methods(QueueClass& queue_class);
void add_queue_control_methods(QueueClass& queue_class);
void add_periodic_methods(QueueClass& queue_class);
void add_task_record_methods(QueueClass& queue_class);
void add_topic_methods(QueueClass& queue_class);
void add_topic_log_methods(QueueClass& queue_class);
// Defined in workflow_ops/.
void add_workflow_submit_methods(QueueClass& queue_class);
void add_workflow_query_methods(QueueClass& queue_class);
void add_workflow_node_result_methods(QueueClass& queue_class);
void add_workflow_fan_out_methods(QueueClass& queue_class);
void add_workflow_node_state_methods(QueueClass& queue_class);
void add_workflow_lifecycle_methods(QueueClass& queue_class);

}  // namespace drovek::python
