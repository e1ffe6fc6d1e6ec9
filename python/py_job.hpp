#pragma once
// PyJob: the read-only Python snapshot of a stored job.
#include "python/bind/python.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/job.hpp"
#include "python/bind/ref.hpp"

namespace drovek::python {

// Twenty of the job record's fields; the scheduling internals (expiry, result
// time-to-live, cancel flag, dependency flag, debounce key) are not shown.
struct PyJob {
  std::string id;
  std::string queue;
  std::string task_name;
  Bytes payload;
  JobStatus status = JobStatus::Pending;
  std::int32_t priority = 0;
  std::int64_t created_at = 0;
  std::int64_t scheduled_at = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  std::int32_t retry_count = 0;
  std::int32_t max_retries = 0;
  std::optional<Bytes> result;
  std::optional<std::string> error;
  std::int64_t timeout_ms = 0;
  std::optional<std::string> unique_key;
  std::optional<std::int32_t> progress;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::optional<std::string> namespace_;
};

PyJob py_job_from_job(Job job);
std::vector<PyJob> collect_py_jobs(std::vector<Job> jobs);

PyTypeObject* py_job_type();
bind::Ref create_py_job(PyJob job);
// A Python list of new PyJob objects, in the given order.
bind::Ref py_job_list(std::vector<Job> jobs);

}  // namespace drovek::python
