#pragma once
// What the runs of tasks leave behind for people to read: the lines tasks
// log, the metric of each finished attempt and the error of each failed
// one. Each operation is one statement on its own connection (the job
// errors of a namespace first look the job up on the same one).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job_error.hpp"
#include "core/storage/records.hpp"
#include "core/storage/sql/pool.hpp"
#include "core/storage/task_log_query.hpp"

namespace drovek::sql_ops {

// A new line under a fresh id, logged now, stamped with the namespace. The
// job is not looked up: a line may name a job the store does not hold.
Status write_task_log(sql::ConnectionPool& pool, const std::string& job_id, const std::string& task_name,
                      const std::string& level, const std::string& message, const std::optional<std::string>& extra,
                      const std::optional<std::string>& namespace_);
// The job's lines, oldest first; a namespace keeps only its own lines.
Result<std::vector<TaskLogRecord>> get_task_logs(sql::ConnectionPool& pool, const std::string& job_id,
                                                 const std::optional<std::string>& namespace_);
// Lines logged at or after `since` matching the filters, newest first.
Result<std::vector<TaskLogRecord>> query_task_logs(sql::ConnectionPool& pool, const TaskLogQuery& query);
// Metrics recorded at or after `since`, newest first.
Result<std::vector<TaskMetricRecord>> get_metrics(sql::ConnectionPool& pool,
                                                  const std::optional<std::string>& task_name, std::int64_t since,
                                                  const std::optional<std::string>& namespace_);
// The job's failed attempts by attempt number. With a namespace the job
// must be of it (live or archived), else the history is empty.
Result<std::vector<JobError>> get_job_errors(sql::ConnectionPool& pool, const std::string& job_id,
                                             const std::optional<std::string>& namespace_);

}  // namespace drovek::sql_ops
