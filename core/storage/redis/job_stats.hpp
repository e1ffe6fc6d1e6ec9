#pragma once
// Job counts by status on Redis: Pending and Running from the active
// status sets, the four finished statuses from the archived ones. Without a
// namespace the server counts set sizes and intersections, all in one
// MULTI/EXEC, and no record crosses the connection. A namespace's counts
// read its own sets (namespace_counts.hpp), by one script or MULTI/EXEC.
// Either way a job that moves meanwhile is counted once, under the status
// it had at that instant.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/result.hpp"
#include "core/storage/job_operations.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek {

Result<QueueStats> redis_stats(const RedisBackend& backend, const std::optional<std::string>& namespace_);
Result<QueueStats> redis_stats_by_queue(const RedisBackend& backend, const std::string& queue,
                                        const std::optional<std::string>& namespace_);
// Every queue with a job, active or archived (in the namespace, if given).
// Without a namespace the queues are found by a SCAN of the key space for
// their index sets.
Result<std::unordered_map<std::string, QueueStats>> redis_stats_all_queues(
    const RedisBackend& backend, const std::optional<std::string>& namespace_);
// Pending jobs of the queue in every namespace, those scheduled later too.
Result<std::int64_t> redis_count_pending_by_queue(const RedisBackend& backend, const std::string& queue);
// Running jobs of the task (in the namespace, if given).
Result<std::int64_t> redis_count_running_by_task(const RedisBackend& backend, const std::string& task_name,
                                                 const std::optional<std::string>& namespace_);

}  // namespace drovek
