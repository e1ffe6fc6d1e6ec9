// What the runs of tasks leave behind: metrics, task logs and the error
// history of a job, each read within the queue's namespace.
#include "core/storage/dispatch/task_records.hpp"
#include "core/time.hpp"
#include "python/bind/gil.hpp"
#include "python/py_queue/dict_builder.hpp"
#include "python/py_queue/method_groups.hpp"
#include "python/py_queue/paging.hpp"

namespace drovek::python {

namespace {

// now - seconds × 1000, both steps saturating; a negative window starts
// ahead of now, so nothing recent is in it.
std::int64_t window_start(std::int64_t since_seconds) { return sat_sub(now_ms(), sat_mul(since_seconds, 1000)); }

std::vector<bind::Ref> log_dicts(const std::vector<TaskLogRecord>& lines) {
  std::vector<bind::Ref> dicts;
  dicts.reserve(lines.size());
  for (const TaskLogRecord& line : lines) {
    dicts.push_back(DictBuilder()
                        .set("id", line.id)
                        .set("job_id", line.job_id)
                        .set("task_name", line.task_name)
                        .set("level", line.level)
                        .set("message", line.message)
                        .set("extra", line.extra)
                        .set("logged_at", line.logged_at)
                        .take());
  }
  return dicts;
}

std::vector<bind::Ref> get_metrics(const PyQueue& queue, std::optional<std::string> task_name,
                                   std::int64_t since_seconds) {
  const std::vector<TaskMetricRecord> metrics = bind::unwrap_without_gil(
      [&] { return storage_get_metrics(queue.backend, task_name, window_start(since_seconds), queue.namespace_); });
  std::vector<bind::Ref> dicts;
  dicts.reserve(metrics.size());
  for (const TaskMetricRecord& metric : metrics) {
    dicts.push_back(DictBuilder()
                        .set("id", metric.id)
                        .set("task_name", metric.task_name)
                        .set("job_id", metric.job_id)
                        .set("wall_time_ns", metric.wall_time_ns)
                        .set("memory_bytes", metric.memory_bytes)
                        .set("succeeded", metric.succeeded)
                        .set("recorded_at", metric.recorded_at)
                        .take());
  }
  return dicts;
}

std::vector<bind::Ref> get_task_logs(const PyQueue& queue, std::string job_id) {
  return log_dicts(
      bind::unwrap_without_gil([&] { return storage_get_task_logs(queue.backend, job_id, queue.namespace_); }));
}

std::vector<bind::Ref> query_task_logs(const PyQueue& queue, std::optional<std::string> task_name,
                                       std::optional<std::string> level, std::int64_t since_seconds,
                                       std::int64_t limit) {
  check_limit(limit);
  const TaskLogQuery query{std::move(task_name), std::move(level), window_start(since_seconds), limit,
                           queue.namespace_};
  return log_dicts(bind::unwrap_without_gil([&] { return storage_query_task_logs(queue.backend, query); }));
}

void write_task_log(const PyQueue& queue, std::string job_id, std::string task_name, std::string level,
                    std::string message, std::optional<std::string> extra) {
  bind::unwrap_without_gil([&] {
    return storage_write_task_log(queue.backend, job_id, task_name, level, message, extra, queue.namespace_);
  });
}

std::vector<bind::Ref> get_job_errors(const PyQueue& queue, std::string job_id) {
  const std::vector<JobError> errors =
      bind::unwrap_without_gil([&] { return storage_get_job_errors(queue.backend, job_id, queue.namespace_); });
  std::vector<bind::Ref> dicts;
  dicts.reserve(errors.size());
  for (const JobError& error : errors) {
    dicts.push_back(DictBuilder()
                        .set("id", error.id)
                        .set("job_id", error.job_id)
                        .set("attempt", error.attempt)
                        .set("error", error.error)
                        .set("failed_at", error.failed_at)
                        .take());
  }
  return dicts;
}

}  // namespace

void add_task_record_methods(QueueClass& queue_class) {
  queue_class
      .method<&get_metrics>(
          "get_metrics($self, task_name=None, since_seconds=3600)\n--\n\n"
          "Get raw metric records for a task (or all tasks).")
      .method<&get_task_logs>("get_task_logs($self, job_id)\n--\n\nGet logs for a specific job.")
      .method<&query_task_logs>(
          "query_task_logs($self, task_name=None, level=None, since_seconds=3600, limit=100)\n--\n\n"
          "Query logs with filters.")
      .method<&write_task_log>(
          "write_task_log($self, job_id, task_name, level, message, extra=None)\n--\n\n"
          "Write a structured log entry for a task.")
      .method<&get_job_errors>("get_job_errors($self, job_id)\n--\n\nGet error history for a job.");
}

}  // namespace drovek::python
