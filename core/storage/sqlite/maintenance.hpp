/*
 * Declares free functions that work on a backend passed by const reference and report through a
 * result, so a failed step reaches the caller as an error value. Some calls act at once and return
 * a number; the scans return jobs or entries and leave the next step to the caller. The caller
 * also chooses the time values, since no function here has a default for them.
 */
#pragma once
// The SQLite backend's housekeeping: bulk finishers, the recovery scans,
// the dead-letter auto-retry, the archive sweep and the retention purge.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/job_operations.hpp"
#include "core/storage/records.hpp"
#include "core/storage/sqlite/backend.hpp"

namespace drovek {

// None of these three takes a namespace, so a caller working for one namespace cannot narrow them
// to it.
Result<std::uint64_t> sqlite_expire_pending_jobs(const SqliteBackend& backend, std::int64_t now);
Result<std::uint64_t> sqlite_revoke_task(const SqliteBackend& backend, const std::string& task_name);
Result<std::uint64_t> sqlite_purge_queue(const SqliteBackend& backend, const std::string& queue);

Result<std::vector<Job>> sqlite_list_running_jobs(const SqliteBackend& backend, std::int64_t now,
                                                  const std::optional<std::string>& namespace_);
// Needs both the list of live workers and a time bound; the optional namespace narrows the search
// further.
Result<std::vector<ClaimedJob>> sqlite_find_unclaimed_running_jobs(const SqliteBackend& backend,
                                                                   const std::vector<std::string>& live_workers,
                                                                   std::int64_t unclaimed_before,
                                                                   const std::optional<std::string>& namespace_);
Result<std::vector<Job>> sqlite_list_running_jobs_claimed_by(const SqliteBackend& backend, const std::string& owner,
                                                             const std::optional<std::string>& namespace_);

// Produces the entries that `sqlite_retry_dead` then takes one at a time by id, so one failed
// retry need not stop the others.
Result<std::vector<DeadJobEntry>> sqlite_list_dead_for_auto_retry(const SqliteBackend& backend, std::int64_t cutoff,
                                                                  std::int32_t retry_ceiling,
                                                                  const std::optional<std::string>& namespace_,
                                                                  const std::vector<std::string>& queues,
                                                                  std::int64_t limit);
Result<std::string> sqlite_retry_dead(const SqliteBackend& backend, const std::string& entry_id,
                                      const std::optional<std::string>& namespace_);

// The cutoff is mandatory here, whereas the two TTL purges below also accept none.
Result<std::uint64_t> sqlite_archive_old_jobs(const SqliteBackend& backend, std::int64_t cutoff);
Result<std::uint64_t> sqlite_purge_completed_with_ttl(const SqliteBackend& backend,
                                                      std::optional<std::int64_t> cutoff);
Result<std::uint64_t> sqlite_purge_dead_with_ttl(const SqliteBackend& backend, std::optional<std::int64_t> cutoff);
Result<std::uint64_t> sqlite_purge_task_logs(const SqliteBackend& backend, std::int64_t cutoff);
Result<std::uint64_t> sqlite_purge_task_metrics(const SqliteBackend& backend, std::int64_t cutoff);
Result<std::uint64_t> sqlite_purge_job_errors(const SqliteBackend& backend, std::int64_t cutoff);
// The purges above take their cutoffs separately, so a preview matches a later purge only if the
// caller passes the same values to both.
Result<RetentionCounts> sqlite_dry_run_retention(const SqliteBackend& backend, const RetentionCutoffs& cutoffs,
                                                 std::int64_t now);

}  // namespace drovek
