#pragma once
// A namespace's job counts on Redis, read from the namespace's own sets
// (ns_jobs:{ns}:{queue}:{n} and ns_queues:{ns}, job_codec.hpp), which every
// move of a job keeps in the script that moves it. A count therefore costs
// the namespace's queues, never the jobs of the store: no record is read,
// and another tenant's jobs, however many, cost it nothing. Each is one
// script, so its counts are of one instant. While the sets are rebuilt
// after a loss, the running counts of a queue and of a task come from the
// records of its Running jobs.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/result.hpp"
#include "core/storage/job_operations.hpp"
#include "core/storage/redis/backend.hpp"
#include "core/storage/redis/connection.hpp"

namespace drovek::redis {

// Every job of the namespace, active and archived.
Result<QueueStats> namespace_counts(Connection& connection, const RedisBackend& backend, const std::string& namespace_);
// The namespace's jobs of the queue.
Result<QueueStats> namespace_queue_counts(Connection& connection, const RedisBackend& backend,
                                         const std::string& queue, const std::string& namespace_);
// The namespace's jobs by queue: the queues that hold one.
Result<std::unordered_map<std::string, QueueStats>> namespace_counts_by_queue(Connection& connection,
                                                                              const RedisBackend& backend,
                                                                              const std::string& namespace_);
// The namespace's Running jobs of the task.
Result<std::int64_t> namespace_running_of_task(Connection& connection, const RedisBackend& backend,
                                               const std::string& task_name, const std::string& namespace_);

}  // namespace drovek::redis
