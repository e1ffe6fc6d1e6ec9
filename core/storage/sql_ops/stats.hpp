#pragma once
// Job counts by status over both tables, computed by the database. A job is
// in exactly one of `jobs` and `archived_jobs`, so a status's count is the
// sum of the two (a finished job not yet swept from `jobs` counts as well as
// one already archived). The two grouped reads are separate statements: a
// job archived between them can be counted under both its statuses.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/result.hpp"
#include "core/storage/job_operations.hpp"
#include "core/storage/sql/pool.hpp"

namespace drovek::sql_ops {

using QueueStatsByName = std::unordered_map<std::string, QueueStats>;

// Without a namespace, jobs of every namespace and of none are counted.
Result<QueueStats> stats(sql::ConnectionPool& pool, const std::optional<std::string>& namespace_);
Result<QueueStats> stats_by_queue(sql::ConnectionPool& pool, const std::string& queue,
                                  const std::optional<std::string>& namespace_);
// Every queue with at least one job in the namespace, live or archived;
// also one whose jobs all carry a status this build does not know.
Result<QueueStatsByName> stats_all_queues(sql::ConnectionPool& pool, const std::optional<std::string>& namespace_);
// Pending jobs of the queue in every namespace, scheduled later ones too.
Result<std::int64_t> count_pending_by_queue(sql::ConnectionPool& pool, const std::string& queue);

}  // namespace drovek::sql_ops
