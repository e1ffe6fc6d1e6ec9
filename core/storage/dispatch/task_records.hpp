#pragma once
// What the runs of tasks leave behind for people to read: the lines tasks
// log about a job, the metric of every finished attempt and the error of
// every failed one. Metrics and errors are written by the outcomes of a run
// (outcomes.hpp); here they are only read. A namespace confines every read
// to its own records; none reads every namespace.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/backend.hpp"
#include "core/storage/job_error.hpp"
#include "core/storage/records.hpp"
#include "core/storage/task_log_query.hpp"

namespace drovek {

// A new line, logged now under a fresh id and stamped with the namespace;
// the job is not looked up.
Status storage_write_task_log(const StorageBackend& backend, const std::string& job_id, const std::string& task_name,
                              const std::string& level, const std::string& message,
                              const std::optional<std::string>& extra, const std::optional<std::string>& namespace_);
// The job's lines, oldest first.
Result<std::vector<TaskLogRecord>> storage_get_task_logs(const StorageBackend& backend, const std::string& job_id,
                                                         const std::optional<std::string>& namespace_);
// Lines logged at or after the query's `since` matching its filters, newest
// first, at most its limit.
Result<std::vector<TaskLogRecord>> storage_query_task_logs(const StorageBackend& backend, const TaskLogQuery& query);
// Metrics recorded at or after `since` (epoch ms), of the task when one is
// named, newest first.
Result<std::vector<TaskMetricRecord>> storage_get_metrics(const StorageBackend& backend,
                                                          const std::optional<std::string>& task_name,
                                                          std::int64_t since,
                                                          const std::optional<std::string>& namespace_);
// The job's failed attempts by attempt number; empty when a namespace is
// given and the job (live or archived) is not of it.
Result<std::vector<JobError>> storage_get_job_errors(const StorageBackend& backend, const std::string& job_id,
                                                     const std::optional<std::string>& namespace_);

}  // namespace drovek
