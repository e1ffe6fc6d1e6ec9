#include "core/storage/dispatch/maintenance.hpp"

#include "core/storage/dispatch/route.hpp"
#include "core/storage/sqlite/claims.hpp"
#include "core/storage/sqlite/maintenance.hpp"

namespace drovek {

using dispatch::route;
using Namespace = std::optional<std::string>;

Result<std::uint64_t> storage_expire_pending_jobs(const StorageBackend& backend, std::int64_t now) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_expire_pending_jobs(b, now); });
}

Result<std::uint64_t> storage_revoke_task(const StorageBackend& backend, const std::string& task_name) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_revoke_task(b, task_name); });
}

Result<std::uint64_t> storage_purge_queue(const StorageBackend& backend, const std::string& queue) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_purge_queue(b, queue); });
}

Result<std::vector<Job>> storage_list_running_jobs(const StorageBackend& backend, std::int64_t now,
                                                   const Namespace& namespace_) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_list_running_jobs(b, now, namespace_); });
}

Result<std::vector<ClaimedJob>> storage_find_unclaimed_running_jobs(const StorageBackend& backend,
                                                                    const std::vector<std::string>& live_workers,
                                                                    std::int64_t unclaimed_before,
                                                                    const Namespace& namespace_) {
  return route(backend, [&](const SqliteBackend& b) {
    return sqlite_find_unclaimed_running_jobs(b, live_workers, unclaimed_before, namespace_);
  });
}

Result<std::vector<Job>> storage_list_running_jobs_claimed_by(const StorageBackend& backend, const std::string& owner,
                                                              const Namespace& namespace_) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_list_running_jobs_claimed_by(b, owner, namespace_); });
}

Result<std::uint64_t> storage_purge_execution_claims(const StorageBackend& backend, std::int64_t cutoff) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_purge_execution_claims(b, cutoff); });
}

Result<std::vector<DeadJobEntry>> storage_list_dead_for_auto_retry(const StorageBackend& backend, std::int64_t cutoff,
                                                                   std::int32_t retry_ceiling,
                                                                   const Namespace& namespace_,
                                                                   const std::vector<std::string>& queues,
                                                                   std::int64_t limit) {
  return route(backend, [&](const SqliteBackend& b) {
    return sqlite_list_dead_for_auto_retry(b, cutoff, retry_ceiling, namespace_, queues, limit);
  });
}

Result<std::string> storage_retry_dead(const StorageBackend& backend, const std::string& entry_id,
                                       const Namespace& namespace_) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_retry_dead(b, entry_id, namespace_); });
}

Result<std::uint64_t> storage_purge_completed_with_ttl(const StorageBackend& backend,
                                                       std::optional<std::int64_t> cutoff) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_purge_completed_with_ttl(b, cutoff); });
}

Result<std::uint64_t> storage_purge_dead_with_ttl(const StorageBackend& backend, std::optional<std::int64_t> cutoff) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_purge_dead_with_ttl(b, cutoff); });
}

Result<std::uint64_t> storage_purge_task_logs(const StorageBackend& backend, std::int64_t cutoff) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_purge_task_logs(b, cutoff); });
}

Result<std::uint64_t> storage_purge_task_metrics(const StorageBackend& backend, std::int64_t cutoff) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_purge_task_metrics(b, cutoff); });
}

Result<std::uint64_t> storage_purge_job_errors(const StorageBackend& backend, std::int64_t cutoff) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_purge_job_errors(b, cutoff); });
}

Result<RetentionCounts> storage_dry_run_retention(const StorageBackend& backend, const RetentionCutoffs& cutoffs,
                                                  std::int64_t now) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_dry_run_retention(b, cutoffs, now); });
}

}  // namespace drovek
