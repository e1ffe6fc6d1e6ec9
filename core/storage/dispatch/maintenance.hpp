#pragma once
// Housekeeping on the backend the queue holds: bulk finishers, the recovery
// scans, execution claims gone stale, the dead-letter auto-retry, and the
// retention purge with its dry run.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/backend.hpp"
#include "core/storage/job.hpp"
#include "core/storage/job_operations.hpp"
#include "core/storage/records.hpp"

namespace drovek {

// Pending jobs whose expiry lies before `now` end Cancelled ("expired"),
// with their dependents; the count finished. Only the jobs of `namespace_`,
// or without one those that have none: a worker sweeps its own jobs.
Result<std::uint64_t> storage_expire_pending_jobs(const StorageBackend& backend, std::int64_t now,
                                                  const std::optional<std::string>& namespace_);
// Pending jobs of the task, or of the queue, end Cancelled ("revoked",
// "purged"), with their dependents; every namespace. A job claimed while
// they run is left running and is not counted.
Result<std::uint64_t> storage_revoke_task(const StorageBackend& backend, const std::string& task_name);
Result<std::uint64_t> storage_purge_queue(const StorageBackend& backend, const std::string& queue);

// Running jobs with started_at + timeout_ms before `now` whose execution
// claim no worker of `live_workers` holds (a live worker enforces its jobs'
// time-outs itself), each with the owner of its claim (empty for none). The
// scans keep to the jobs of `namespace_`, or without one to those that have
// none.
Result<std::vector<ClaimedJob>> storage_list_running_jobs(const StorageBackend& backend, std::int64_t now,
                                                          const std::vector<std::string>& live_workers,
                                                          const std::optional<std::string>& namespace_);
// Running jobs whose execution claim is held by a worker outside
// `live_workers`, each with that worker, and running jobs without any claim
// that started before `unclaimed_before`, each with an empty owner.
Result<std::vector<ClaimedJob>> storage_find_unclaimed_running_jobs(const StorageBackend& backend,
                                                                    const std::vector<std::string>& live_workers,
                                                                    std::int64_t unclaimed_before,
                                                                    const std::optional<std::string>& namespace_);
// Running jobs whose execution claim `owner` holds, each with the claim's
// token and when it was made. It reads the owner's claims alone, however
// many other workers hold.
Result<std::vector<ClaimedJob>> storage_list_running_jobs_claimed_by(const StorageBackend& backend,
                                                                     const std::string& owner,
                                                                     const std::optional<std::string>& namespace_);
// Deletes the execution claims made or taken over before `cutoff`, but for
// those of jobs still running.
Result<std::uint64_t> storage_purge_execution_claims(const StorageBackend& backend, std::int64_t cutoff);

// Rebuilds, a bounded part per call, what the store keeps beside its
// records to count them and finds gone: a Redis store's namespaces' count
// sets, lost under its workers (a dump restored from before them, keys
// deleted). The SQL stores count their rows and keep nothing of the kind.
Status storage_restore_counts(const StorageBackend& backend);

// The automatic retry's candidates among the dead letters, oldest first;
// never a job set aside without what running it again takes
// (set_aside_errors.hpp).
Result<std::vector<DeadJobEntry>> storage_list_dead_for_auto_retry(const StorageBackend& backend, std::int64_t cutoff,
                                                                   std::int32_t retry_ceiling,
                                                                   const std::optional<std::string>& namespace_,
                                                                   const std::vector<std::string>& queues,
                                                                   std::int64_t limit);
// The entry back as a new pending job; the new job's id, which is the
// entry's own. JobNotFound when the entry is not there (retried already,
// when a job of its id exists); a refusal, the entry left, when its job
// cannot run again (reruns.hpp).
Result<std::string> storage_retry_dead(const StorageBackend& backend, const std::string& entry_id,
                                       const std::optional<std::string>& namespace_);

Result<std::uint64_t> storage_purge_completed_with_ttl(const StorageBackend& backend,
                                                       std::optional<std::int64_t> cutoff);
Result<std::uint64_t> storage_purge_dead_with_ttl(const StorageBackend& backend, std::optional<std::int64_t> cutoff);
Result<std::uint64_t> storage_purge_task_logs(const StorageBackend& backend, std::int64_t cutoff);
Result<std::uint64_t> storage_purge_task_metrics(const StorageBackend& backend, std::int64_t cutoff);
Result<std::uint64_t> storage_purge_job_errors(const StorageBackend& backend, std::int64_t cutoff);
Result<RetentionCounts> storage_dry_run_retention(const StorageBackend& backend, const RetentionCutoffs& cutoffs,
                                                  std::int64_t now);

}  // namespace drovek
