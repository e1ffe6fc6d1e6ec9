/*
 * Builds the new job of one workflow step from three sources: the caller's settings say what runs
 * and how, the queue object gives namespace and result lifetime, and run id and node name go into
 * the metadata.
 */
#include "python/py_queue/workflow_ops/step_jobs.hpp"

#include "python/py_queue/workflow_ops/job_metadata.hpp"

namespace drovek::python {

NewJob step_job(const PyQueue& queue, const StepJobSettings& settings, Bytes payload, const std::string& run_id,
                const std::string& node_name, std::int64_t now) {
  NewJob job;
  job.queue = settings.queue;
  job.task_name = settings.task_name;
  job.payload = std::move(payload);
  job.priority = settings.priority;
  job.max_retries = settings.max_retries;
  job.timeout_ms = settings.timeout_ms;
  job.scheduled_at = now;
  job.metadata = workflow_job_metadata(run_id, node_name);
  job.namespace_ = queue.namespace_;
  job.result_ttl_ms = queue.result_ttl_ms;
  return job;
}

}  // namespace drovek::python
