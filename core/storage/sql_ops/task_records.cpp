/*
 * Writes task log lines and reads back logs, metrics and job errors. Each read leases a
 * connection, renders a select for its dialect and maps the rows with the row function of that
 * record type. Namespace filters go into the statements, except for job errors, where the job is
 * looked up first.
 */
#include "core/storage/sql_ops/task_records.hpp"

#include "core/storage/sql_common/job_errors.hpp"
#include "core/storage/sql_common/task_logs.hpp"
#include "core/storage/sql_common/task_metrics.hpp"
#include "core/storage/sql_ops/jobs_read.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace drovek::sql_ops {

Status write_task_log(sql::ConnectionPool& pool, const std::string& job_id, const std::string& task_name,
                      const std::string& level, const std::string& message, const std::optional<std::string>& extra,
                      const std::optional<std::string>& namespace_) {
  // Tasks log while they run, beside the claims and completions: the line
  // queues for the writer like them instead of contending for the lock.
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Writer));
  // The trailing zero stands in for logged_at, which the next line fills. The time is read after
  // the lease, so a line that had to wait for the writer carries the moment it got the connection,
  // not the moment of the call.
  TaskLogRecord line{uuid_v7(), job_id, task_name, level, message, extra, 0};
  line.logged_at = now_ms();
  DROVEK_TRY(connection->execute(sql::insert_task_logs(connection->dialect(), line, namespace_)));
  return {};
}

Result<std::vector<TaskLogRecord>> get_task_logs(sql::ConnectionPool& pool, const std::string& job_id,
                                                 const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  return connection->query_all<TaskLogRecord>(
      sql::select_task_logs_by_job(connection->dialect(), job_id, namespace_), sql::task_log_from_row);
}

Result<std::vector<TaskLogRecord>> query_task_logs(sql::ConnectionPool& pool, const TaskLogQuery& query) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  // Whatever the query asks for is left to the statement; no row is filtered or dropped here.
  return connection->query_all<TaskLogRecord>(sql::select_task_logs_since(connection->dialect(), query),
                                              sql::task_log_from_row);
}

Result<std::vector<TaskMetricRecord>> get_metrics(sql::ConnectionPool& pool,
                                                  const std::optional<std::string>& task_name, std::int64_t since,
                                                  const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  return connection->query_all<TaskMetricRecord>(
      sql::select_task_metrics_since(connection->dialect(), since, task_name, namespace_), sql::task_metric_from_row);
}

Result<std::vector<JobError>> get_job_errors(sql::ConnectionPool& pool, const std::string& job_id,
                                             const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  // Error rows carry no namespace of their own: the job's decides.
  if (namespace_) {
    // The lookup runs on the connection already leased. Taking a second from the pool while
    // holding the first could leave callers waiting on each other.
    DROVEK_TRY_ASSIGN(auto job, load_job(*connection, job_id, namespace_));
    // A job not found in the namespace gives an empty list, the same answer as a job without
    // errors. Without a namespace there is no lookup, so errors are returned whether or not the
    // job still exists.
    if (!job) return std::vector<JobError>{};
  }
  return connection->query_all<JobError>(sql::select_job_errors_by_job(connection->dialect(), job_id),
                                         sql::job_error_from_row);
}

}  // namespace drovek::sql_ops
