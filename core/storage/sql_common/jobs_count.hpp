#pragma once
// Counts over `jobs` (and the matching archive counts of the statistics),
// computed by the database: no row is loaded to be counted. Grouped
// counts yield no row for a status without jobs, never a row with 0.
#include <optional>
#include <string>

#include "core/storage/sql/value.hpp"

namespace drovek::sql {

// COUNT(*) of the pending jobs of `queue`.
SqlStatement count_jobs_pending_by_queue(SqlDialect dialect, const std::string& queue);
// COUNT(*) of the running jobs of a task.
SqlStatement count_jobs_running_by_task(SqlDialect dialect, const std::string& task_name,
                                        const std::optional<std::string>& namespace_);

// Backlog of topic deliveries: (topic, subscription_name, status, count) over
// Pending and Running jobs, then (topic, subscription_name, oldest
// created_at) over Pending ones.
SqlStatement count_jobs_by_subscription_status(SqlDialect dialect);
SqlStatement select_jobs_oldest_pending_by_subscription(SqlDialect dialect);

// (queue, status, count), with the namespace filter when one is given.
SqlStatement count_jobs_by_queue_and_status(SqlDialect dialect, const std::optional<std::string>& namespace_);
// The same over `archived_jobs`.
SqlStatement count_archived_jobs_by_queue_and_status(SqlDialect dialect,
                                                     const std::optional<std::string>& namespace_);
// (status, count) of one queue or of all, with the namespace filter when
// one is given.
SqlStatement count_jobs_by_status(SqlDialect dialect, const std::optional<std::string>& queue,
                                  const std::optional<std::string>& namespace_);
// The same over `archived_jobs`.
SqlStatement count_archived_jobs_by_status(SqlDialect dialect, const std::optional<std::string>& queue,
                                           const std::optional<std::string>& namespace_);

}  // namespace drovek::sql
