#include "python/py_queue/workflow_ops/cascade_skip.hpp"

#include "core/log.hpp"
#include "core/storage/dispatch/jobs.hpp"

namespace drovek::python {

namespace {

constexpr std::string_view kTarget = "drovek::workflow";

// A job that could not be cancelled because its body ran or runs: its
// outcome is its node's.
bool job_started(const StorageBackend& backend, const std::string& job_id,
                 const std::optional<std::string>& namespace_) {
  Result<std::optional<Job>> job = storage_get_job(backend, job_id, namespace_);
  if (!job.ok() || !*job) return false;
  const JobStatus status = (*job)->status;
  return status == JobStatus::Running || status == JobStatus::Complete || status == JobStatus::Failed ||
         status == JobStatus::Dead;
}

// A fan-out's expansion stamps its calls' jobs only once they are stored:
// one may have been stamped on the node since the caller listed it, and is
// cancelled with the node it no longer serves.
void cancel_job_stamped_meanwhile(const StorageBackend& backend, const workflows::WorkflowStore& store,
                                  const std::string& run_id, const std::string& node_name,
                                  const std::optional<std::string>& namespace_) {
  Result<std::optional<workflows::WorkflowNode>> node = store.get_node(run_id, node_name);
  if (!node.ok() || !*node || !(*node)->job_id) return;
  if (Result<bool> cancelled = storage_cancel_job(backend, *(*node)->job_id, namespace_); !cancelled.ok()) {
    log::warn(kTarget, "[drovek] cancel_job({}) failed during cascade skip for run {}: {}", *(*node)->job_id, run_id,
              cancelled.error().to_string());
  }
}

}  // namespace

void skip_pending_nodes(const StorageBackend& backend, const workflows::WorkflowStore& store,
                        const std::string& run_id, const std::vector<workflows::WorkflowNode>& nodes,
                        const std::optional<std::string>& namespace_, bool leave_started) {
  using workflows::WorkflowNodeStatus;
  for (const workflows::WorkflowNode& node : nodes) {
    if (node.status != WorkflowNodeStatus::Pending && node.status != WorkflowNodeStatus::Ready) continue;
    if (node.job_id) {
      Result<bool> cancelled = storage_cancel_job(backend, *node.job_id, namespace_);
      if (!cancelled.ok()) {
        log::warn(kTarget, "[drovek] cancel_job({}) failed during cascade skip for run {}: {}", *node.job_id, run_id,
                  cancelled.error().to_string());
      } else if (!*cancelled && leave_started && job_started(backend, *node.job_id, namespace_)) {
        continue;
      }
    }
    Status skipped = store.set_node_status(run_id, node.node_name, WorkflowNodeStatus::Skipped);
    if (!skipped.ok()) {
      log::warn(kTarget, "[drovek] skip node '{}' failed for run {}: {}", node.node_name, run_id,
                skipped.error().to_string());
      continue;
    }
    if (!node.job_id) cancel_job_stamped_meanwhile(backend, store, run_id, node.node_name, namespace_);
  }
}

}  // namespace drovek::python
