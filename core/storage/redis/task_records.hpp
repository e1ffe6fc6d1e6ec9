#pragma once
// Task metrics and task log lines on Redis, as a queue reads and writes
// them. Each record is JSON under its own key (metric:{id}, log:{id}),
// indexed by time in metrics:all and metrics:by_task:{task}, or logs:all
// and logs:by_job:{job}; listings read the ids from an index and the
// records a batch at a time with one MGET.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/records.hpp"
#include "core/storage/redis/backend.hpp"
#include "core/storage/task_log_query.hpp"

namespace drovek {

// The metrics recorded at or after `since` (of one task, by its index),
// newest first; with a namespace, only that namespace's. A record that is
// gone is passed over; one that does not read fails the listing.
Result<std::vector<TaskMetricRecord>> redis_get_metrics(const RedisBackend& backend,
                                                        const std::optional<std::string>& task_name,
                                                        std::int64_t since,
                                                        const std::optional<std::string>& namespace_);

Status redis_write_task_log(const RedisBackend& backend, const std::string& job_id, const std::string& task_name,
                            const std::string& level, const std::string& message,
                            const std::optional<std::string>& extra, const std::optional<std::string>& namespace_);
// One job's lines, oldest first.
Result<std::vector<TaskLogRecord>> redis_get_task_logs(const RedisBackend& backend, const std::string& job_id,
                                                       const std::optional<std::string>& namespace_);
// The lines logged at or after `since` that pass every filter given,
// newest first, at most `limit`.
Result<std::vector<TaskLogRecord>> redis_query_task_logs(const RedisBackend& backend, const TaskLogQuery& query);

}  // namespace drovek
