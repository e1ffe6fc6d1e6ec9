/*
 * Writes and reads the log lines of tasks, and reads their metrics and the errors of their
 * attempts. Only logs are written here: metrics and attempt errors are stored along with the
 * outcome of a run, by the calls in dispatch/outcomes, and this is the side that reads them back.
 * Every call passes its arguments unchanged to the backend's own operation.
 */
#include "core/storage/dispatch/task_records.hpp"

#include "core/storage/dispatch/route.hpp"
#include "core/storage/dispatch/sql_backend.hpp"
#include "core/storage/redis/job_reads.hpp"
#include "core/storage/redis/task_records.hpp"
#include "core/storage/sql_ops/task_records.hpp"

namespace drovek {

using dispatch::route;
using dispatch::SqlBackend;
using Namespace = std::optional<std::string>;

Status storage_write_task_log(const StorageBackend& backend, const std::string& job_id, const std::string& task_name,
                              const std::string& level, const std::string& message,
                              const std::optional<std::string>& extra, const Namespace& namespace_) {
  return route(
      backend,
      [&](const SqlBackend auto& b) {
        // The first four values are all strings, so the compiler does not notice two of them
        // swapped. Keep their order the same in both arms.
        return sql_ops::write_task_log(sql_pool(b), job_id, task_name, level, message, extra, namespace_);
      },
      [&](const RedisBackend& b) {
        return redis_write_task_log(b, job_id, task_name, level, message, extra, namespace_);
      });
}

Result<std::vector<TaskLogRecord>> storage_get_task_logs(const StorageBackend& backend, const std::string& job_id,
                                                         const Namespace& namespace_) {
  return route(backend,
               [&](const SqlBackend auto& b) { return sql_ops::get_task_logs(sql_pool(b), job_id, namespace_); },
               [&](const RedisBackend& b) { return redis_get_task_logs(b, job_id, namespace_); });
}

Result<std::vector<TaskLogRecord>> storage_query_task_logs(const StorageBackend& backend, const TaskLogQuery& query) {
  // No namespace is passed beside the query, so whatever is to narrow the result has to be set in
  // `query` itself.
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::query_task_logs(sql_pool(b), query); },
               [&](const RedisBackend& b) { return redis_query_task_logs(b, query); });
}

Result<std::vector<TaskMetricRecord>> storage_get_metrics(const StorageBackend& backend,
                                                          const std::optional<std::string>& task_name,
                                                          std::int64_t since, const Namespace& namespace_) {
  // An absent `task_name` is passed on as it is. What it selects is decided in each
  // implementation, so a change to that has to be made for SQL and Redis alike.
  return route(
      backend,
      [&](const SqlBackend auto& b) {
        return sql_ops::get_metrics(sql_pool(b), task_name, since, namespace_);
      },
      [&](const RedisBackend& b) { return redis_get_metrics(b, task_name, since, namespace_); });
}

Result<std::vector<JobError>> storage_get_job_errors(const StorageBackend& backend, const std::string& job_id,
                                                     const Namespace& namespace_) {
  // The list comes wrapped in a Result, so a failed read reaches the caller as an error and is not
  // mistaken for a job without errors.
  return route(backend,
               [&](const SqlBackend auto& b) { return sql_ops::get_job_errors(sql_pool(b), job_id, namespace_); },
               [&](const RedisBackend& b) { return redis_get_job_errors(b, job_id, namespace_); });
}

}  // namespace drovek
