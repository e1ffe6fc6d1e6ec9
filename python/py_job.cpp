/*
 * Turns stored jobs into Python objects in two steps: a Job's fields are moved into a PyJob, and
 * that snapshot is moved into a new instance of a Python class built on first use. The object
 * keeps no link to the store, so later changes to the job do not show in it. Lists are made by
 * taking each job through the same two steps.
 */
#include "python/py_job.hpp"

#include <fmt/format.h>

#include "python/bind/class_builder.hpp"

namespace drovek::python {

// Takes the job by value so that its strings and byte buffers can be moved, not copied; a caller
// that passes an lvalue pays for one copy. The designated initializers must follow the declaration
// order of PyJob's fields.
PyJob py_job_from_job(Job job) {
  return PyJob{
      .id = std::move(job.id),
      .queue = std::move(job.queue),
      .task_name = std::move(job.task_name),
      .payload = std::move(job.payload),
      .status = job.status,
      .priority = job.priority,
      .created_at = job.created_at,
      .scheduled_at = job.scheduled_at,
      .started_at = job.started_at,
      .completed_at = job.completed_at,
      .retry_count = job.retry_count,
      .max_retries = job.max_retries,
      .result = std::move(job.result),
      .error = std::move(job.error),
      .timeout_ms = job.timeout_ms,
      .unique_key = std::move(job.unique_key),
      .progress = job.progress,
      .metadata = std::move(job.metadata),
      .notes = std::move(job.notes),
      .namespace_ = std::move(job.namespace_),
  };
}

std::vector<PyJob> collect_py_jobs(std::vector<Job> jobs) {
  std::vector<PyJob> out;
  out.reserve(jobs.size());
  // Each element is left moved-from, which is harmless because this function owns the vector.
  for (Job& job : jobs) out.push_back(py_job_from_job(std::move(job)));
  return out;
}

namespace {

// Python sees the status as lower-case text, not as the enum, and the representation below uses
// the same names.
std::string status_text(const PyJob& job) { return std::string(job_status_lower_name(job.status)); }

std::string job_repr(const PyJob& job) {
  return fmt::format("PyJob(id={}, task={}, status={}, priority={})", job.id, job.task_name,
                     job_status_lower_name(job.status), job.priority);
}

PyTypeObject* build() {
  return bind::ClassBuilder<PyJob>("PyJob", "Python-visible handle to a queued job.")
      .field<&PyJob::id>("id")
      .field<&PyJob::queue>("queue")
      .field<&PyJob::task_name>("task_name")
      .field<&PyJob::priority>("priority")
      .field<&PyJob::retry_count>("retry_count")
      .field<&PyJob::max_retries>("max_retries")
      .field<&PyJob::created_at>("created_at")
      .field<&PyJob::scheduled_at>("scheduled_at")
      .field<&PyJob::started_at>("started_at")
      .field<&PyJob::completed_at>("completed_at")
      .field<&PyJob::error>("error")
      .field<&PyJob::timeout_ms>("timeout_ms")
      .field<&PyJob::unique_key>("unique_key")
      .field<&PyJob::progress>("progress")
      .field<&PyJob::metadata>("metadata")
      .field<&PyJob::notes>("notes",
                            "Pre-encoded canonical JSON for structured notes (\u2264 15 fields).\n"
                            "Python wraps this with `json.loads` via `JobResult.notes`.")
      .field<&PyJob::namespace_>("namespace")
      .getter<&status_text>("status")
      .field<&PyJob::payload>("payload_bytes",
                              "The serialized ``(args, kwargs)`` payload that was enqueued for this\n"
                              "job. Use the queue's per-task serializer to decode.")
      .field<&PyJob::result>("result_bytes")
      .repr<&job_repr>()
      .build();
}

}  // namespace

PyTypeObject* py_job_type() {
  // A plain pointer rather than a function-local static: building the class
  // runs Python code, which may switch threads, and a static's guard would
  // then deadlock against the interpreter lock.
  static PyTypeObject* type = nullptr;
  // Set only after the build succeeds: if it throws, the pointer stays null and the next call
  // tries again.
  if (type == nullptr) type = build();
  return type;
}

bind::Ref create_py_job(PyJob job) { return bind::create_instance(py_job_type(), std::move(job)); }

// The list is created at its full length with null slots, and each is then filled once, in order.
// An empty vector gives an empty list.
bind::Ref py_job_list(std::vector<Job> jobs) {
  bind::Ref list = bind::check(PyList_New(static_cast<Py_ssize_t>(jobs.size())));
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    // PyList_SET_ITEM steals the reference, hence the release(): keeping ownership here as well
    // would drop the object twice. The macro does not free an old item, which is fine for a slot
    // that is still null.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), create_py_job(py_job_from_job(std::move(jobs[i]))).release());
  }
  return list;
}

}  // namespace drovek::python
