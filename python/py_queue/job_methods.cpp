// Operations on one job by its id; the queue's namespace confines every
// lookup.
#include "core/storage/dispatch/jobs.hpp"
#include "python/bind/gil.hpp"
#include "python/py_job.hpp"
#include "python/py_queue/method_groups.hpp"
#include "python/worker/claims_held_here.hpp"

namespace drovek::python {

namespace {

bind::Ref get_job(const PyQueue& queue, std::string job_id) {
  std::optional<Job> job =
      bind::unwrap_without_gil([&] { return storage_get_job(queue.backend, job_id, queue.namespace_); });
  if (!job) return bind::Ref::borrow(Py_None);
  return create_py_job(py_job_from_job(std::move(*job)));
}

// [job or None, ...] in the order of `job_ids`: a tracker reads the jobs
// of many steps at once.
bind::Ref get_jobs(const PyQueue& queue, std::vector<std::string> job_ids) {
  std::vector<std::optional<Job>> jobs =
      bind::unwrap_without_gil([&] { return storage_get_jobs(queue.backend, job_ids, queue.namespace_); });
  bind::Ref list = bind::check(PyList_New(static_cast<Py_ssize_t>(jobs.size())));
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    bind::Ref item = jobs[i] ? create_py_job(py_job_from_job(std::move(*jobs[i]))) : bind::Ref::borrow(Py_None);
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

bool cancel_job(const PyQueue& queue, std::string job_id) {
  return bind::unwrap_without_gil([&] { return storage_cancel_job(queue.backend, job_id, queue.namespace_); });
}

bool request_cancel(const PyQueue& queue, std::string job_id) {
  const bool requested =
      bind::unwrap_without_gil([&] { return storage_request_cancel(queue.backend, job_id, queue.namespace_); });
  if (!requested) return false;
  // The slot's mutex is released before the pool is called, so a pool that
  // takes the slot while it cancels cannot deadlock with us.
  if (std::shared_ptr<ExecutionPool> pool = queue.active_pool->own().get()) pool->cancel(job_id);
  return true;
}

bool is_cancel_requested(const PyQueue& queue, std::string job_id) {
  return bind::unwrap_without_gil(
      [&] { return storage_is_cancel_requested(queue.backend, job_id, queue.namespace_); });
}

// A task reporting the progress of the job it runs here reports it under
// its run's claim: once the job is taken back from this worker, and runs
// again elsewhere, the report changes nothing and raises nothing.
void update_progress(const PyQueue& queue, std::string job_id, std::int32_t progress) {
  if (progress < 0 || progress > 100) bind::raise_value_error("progress must be between 0 and 100");
  bind::unwrap_without_gil([&]() -> Status {
    Status stored = storage_update_progress(queue.backend, job_id, progress, queue.namespace_,
                                            claim_held_here(job_id));
    if (!stored && stored.error().kind() == ErrorKind::JobTakenBack) return {};
    return stored;
  });
}

std::vector<std::string> get_dependencies(const PyQueue& queue, std::string job_id) {
  return bind::unwrap_without_gil([&] { return storage_get_dependencies(queue.backend, job_id, queue.namespace_); });
}

std::vector<std::string> get_dependents(const PyQueue& queue, std::string job_id) {
  return bind::unwrap_without_gil([&] { return storage_get_dependents(queue.backend, job_id, queue.namespace_); });
}

}  // namespace

void add_job_methods(QueueClass& queue_class) {
  queue_class.method<&get_job>("get_job($self, job_id)\n--\n\nGet a job by ID.")
      .method<&get_jobs>("_get_jobs($self, job_ids)\n--\n\n"
                         "`[job or None, ...]`: each job as `get_job` gives it, read together.")
      .method<&cancel_job>(
          "cancel_job($self, job_id)\n--\n\nCancel a pending job. Returns True if cancelled, False if not pending.")
      .method<&request_cancel>(
          "request_cancel($self, job_id)\n--\n\n"
          "Request cancellation of a running job. Returns True if cancel was requested.\n\n"
          "Sets the storage cancel flag and, if a worker pool is currently running,\n"
          "notifies it via a side channel so out-of-process pools (prefork) can\n"
          "observe the cancel without polling storage.")
      .method<&is_cancel_requested>(
          "is_cancel_requested($self, job_id)\n--\n\nCheck if cancellation has been requested for a job.")
      .method<&update_progress>(
          "update_progress($self, job_id, progress)\n--\n\nUpdate progress for a running job (0-100).")
      .method<&get_dependencies>(
          "get_dependencies($self, job_id)\n--\n\nGet the IDs of jobs that a given job depends on.")
      .method<&get_dependents>("get_dependents($self, job_id)\n--\n\nGet the IDs of jobs that depend on a given job.");
}

}  // namespace drovek::python
