#pragma once
// Pages of jobs and archived jobs, and the counts of jobs by status, on the
// backend the queue holds. Reads only; rows come without payload or result.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "core/storage/backend.hpp"
#include "core/storage/job.hpp"
#include "core/storage/job_listing.hpp"
#include "core/storage/job_operations.hpp"

namespace drovek {

// Newest created first. A status filter reads the one table that can hold
// the status (a finished job not yet swept from the live table is found
// only without one); on equal creation instants a live job comes first.
Result<std::vector<Job>> storage_list_jobs_filtered(const StorageBackend& backend, const JobFilter& filter,
                                                    std::int64_t limit, std::int64_t offset);
// At most `limit` jobs strictly after `after` by (created_at, id),
// descending; a page costs the same at any depth.
Result<std::vector<Job>> storage_list_jobs_filtered_after(const StorageBackend& backend, const JobFilter& filter,
                                                          std::int64_t limit,
                                                          const std::optional<PagePosition>& after);

// Archived jobs by completed_at, newest first; a position's sort key is a
// completed_at.
Result<std::vector<Job>> storage_list_archived(const StorageBackend& backend, std::int64_t limit,
                                               std::int64_t offset, const std::optional<std::string>& namespace_);
Result<std::vector<Job>> storage_list_archived_after(const StorageBackend& backend, std::int64_t limit,
                                                     const std::optional<PagePosition>& after,
                                                     const std::optional<std::string>& namespace_);

// Live and archived jobs by status (storage_stats_by_queue, in jobs.hpp,
// counts one queue the same way); without a namespace, of every namespace.
Result<QueueStats> storage_stats(const StorageBackend& backend, const std::optional<std::string>& namespace_);
Result<std::unordered_map<std::string, QueueStats>> storage_stats_all_queues(
    const StorageBackend& backend, const std::optional<std::string>& namespace_);
// Pending jobs of the queue in every namespace.
Result<std::int64_t> storage_count_pending_by_queue(const StorageBackend& backend, const std::string& queue);

}  // namespace drovek
