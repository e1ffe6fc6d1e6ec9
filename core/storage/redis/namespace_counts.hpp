#pragma once
// A namespace's job counts on Redis. No index but the pending sets is
// divided by namespace, so these read the records of the jobs in question
// (every job of the store, or those of one queue's index sets) and count the
// ones of the namespace by the status each record holds. One script reads
// them all, so the counts are of one instant: a walk in batches between
// which other namespaces' jobs come and go would skip or repeat jobs of
// this one. The script costs what the records cost, no more than batches
// would; no record crosses the connection.
#include <string>
#include <unordered_map>

#include "core/result.hpp"
#include "core/storage/job_operations.hpp"
#include "core/storage/redis/backend.hpp"
#include "core/storage/redis/connection.hpp"

namespace drovek::redis {

// Every job of the store, active and archived.
Result<QueueStats> namespace_counts(Connection& connection, const RedisBackend& backend, const std::string& namespace_);
// The jobs of the queue's active and archived index sets.
Result<QueueStats> namespace_queue_counts(Connection& connection, const RedisBackend& backend,
                                          const std::string& queue, const std::string& namespace_);
// Every job of the store, by queue: the queues with a job of the namespace.
Result<std::unordered_map<std::string, QueueStats>> namespace_counts_by_queue(Connection& connection,
                                                                              const RedisBackend& backend,
                                                                              const std::string& namespace_);

}  // namespace drovek::redis
