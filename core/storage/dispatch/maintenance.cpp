/*
 * Sends the housekeeping work to the SQL or the Redis implementation of the queue's backend. Times
 * such as `now` and the cut-offs come from the caller, as no clock is read here. The recovery
 * scans only report running jobs along with their claims, and the caller decides what to do with
 * them. Automatic retry takes two steps: list the candidates, then pass each entry's id to
 * storage_retry_dead. Restoring the counts is the exception to the even split, since it has work
 * to do on Redis alone.
 */
#include "core/storage/dispatch/maintenance.hpp"

#include "core/storage/dispatch/route.hpp"
#include "core/storage/dispatch/sql_backend.hpp"
#include "core/storage/redis/archive_retention.hpp"
#include "core/storage/redis/execution_claims.hpp"
#include "core/storage/redis/dead_letter_admin.hpp"
#include "core/storage/redis/dead_letter_retention.hpp"
#include "core/storage/redis/dead_letter_store.hpp"
#include "core/storage/redis/job_sweeps.hpp"
#include "core/storage/redis/namespace_index.hpp"
#include "core/storage/redis/record_purges.hpp"
#include "core/storage/redis/retention_counts.hpp"
#include "core/storage/sql_ops/bulk.hpp"
#include "core/storage/sql_ops/dead_letters.hpp"
#include "core/storage/sql_ops/execution_claims.hpp"
#include "core/storage/sql_ops/retention.hpp"
#include "core/storage/sql_ops/scans.hpp"

namespace drovek {

using dispatch::route;
using dispatch::SqlBackend;
using Namespace = std::optional<std::string>;

// The comparison is strict: with `now` at 1000, a pending job whose expiry is 999 ends and one
// whose expiry is 1000 stays until a later sweep.
Result<std::uint64_t> storage_expire_pending_jobs(const StorageBackend& backend, std::int64_t now,
                                                  const Namespace& namespace_) {
  return route(backend,
               [&](const SqlBackend auto& b) { return sql_ops::expire_pending_jobs(sql_pool(b), now, namespace_); },
               [&](const RedisBackend& b) { return redis_expire_pending_jobs(b, now, namespace_); });
}

// Selects by task name across queues, while storage_purge_queue selects by queue across tasks.
// Neither takes a namespace, so a caller working for one namespace also ends the jobs of others.
Result<std::uint64_t> storage_revoke_task(const StorageBackend& backend, const std::string& task_name) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::revoke_task(sql_pool(b), task_name); },
               [&](const RedisBackend& b) { return redis_revoke_task(b, task_name); });
}

Result<std::uint64_t> storage_purge_queue(const StorageBackend& backend, const std::string& queue) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::purge_queue(sql_pool(b), queue); },
               [&](const RedisBackend& b) { return redis_purge_queue(b, queue); });
}

// A job started at 1000 with a timeout of 500 is due from 1501 on, not at 1500. An outdated
// `live_workers` changes the answer: a worker left out of it has its overdue jobs listed although
// it is still handling them.
Result<std::vector<ClaimedJob>> storage_list_running_jobs(const StorageBackend& backend, std::int64_t now,
                                                   const std::vector<std::string>& live_workers,
                                                   const Namespace& namespace_) {
  return route(
      backend,
      [&](const SqlBackend auto& b) {
        return sql_ops::list_running_jobs(sql_pool(b), now, live_workers, namespace_);
      },
      [&](const RedisBackend& b) { return redis_list_running_jobs(b, now, live_workers, namespace_); });
}

// Finds jobs by the loss of their worker, not by their timeout, so it can report a job that still
// has time left. `unclaimed_before` applies to jobs without a claim: one that started at or after
// it is left out, while a job claimed by a worker outside the list is reported whatever its start.
Result<std::vector<ClaimedJob>> storage_find_unclaimed_running_jobs(const StorageBackend& backend,
                                                                    const std::vector<std::string>& live_workers,
                                                                    std::int64_t unclaimed_before,
                                                                    const Namespace& namespace_) {
  return route(
      backend,
      [&](const SqlBackend auto& b) {
        return sql_ops::find_unclaimed_running_jobs(sql_pool(b), live_workers, unclaimed_before, namespace_);
      },
      [&](const RedisBackend& b) {
        return redis_find_unclaimed_running_jobs(b, live_workers, unclaimed_before, namespace_);
      });
}

// Needs neither a time nor a list of live workers, since the owner alone selects the claims.
Result<std::vector<ClaimedJob>> storage_list_running_jobs_claimed_by(const StorageBackend& backend, const std::string& owner,
                                                              const Namespace& namespace_) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::list_running_jobs_claimed_by(sql_pool(b), owner, namespace_); },
               [&](const RedisBackend& b) { return redis_list_running_jobs_claimed_by(b, owner, namespace_); });
}

// Claims of running jobs have to survive whatever their age: without its claim, a job being worked
// on would look abandoned to storage_find_unclaimed_running_jobs.
Result<std::uint64_t> storage_purge_execution_claims(const StorageBackend& backend, std::int64_t cutoff) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::purge_execution_claims(sql_pool(b), cutoff); },
               [&](const RedisBackend& b) { return redis_purge_execution_claims(b, cutoff); });
}

Status storage_restore_counts(const StorageBackend& backend) {
  // Ten steps of 500 records a call, whatever the store holds, so that the
  // claims of the worker that runs it wait no longer than those; a store of
  // more is counted over several calls, or by the next open as a whole.
  constexpr std::size_t kStepsPerCall = 10;
  // The SQL arm succeeds at once, so callers can run this on any backend without asking which it
  // is. On Redis a call covers up to 10 x 500 = 5000 records, so a store of 12000 needs three
  // calls, and success from one call does not mean the count is complete.
  return route(backend, [](const SqlBackend auto&) { return Status{}; },
               [&](const RedisBackend& b) { return redis_resume_namespace_count(b, kStepsPerCall); });
}

// Changes nothing, so the same entries can be listed again until they are retried or removed.
// `cutoff` and `retry_ceiling` are both integers that convert into each other, so keep their order
// when editing the calls.
Result<std::vector<DeadJobEntry>> storage_list_dead_for_auto_retry(const StorageBackend& backend, std::int64_t cutoff,
                                                                   std::int32_t retry_ceiling,
                                                                   const Namespace& namespace_,
                                                                   const std::vector<std::string>& queues,
                                                                   std::int64_t limit) {
  return route(
      backend,
      [&](const SqlBackend auto& b) {
        return sql_ops::list_dead_for_auto_retry(sql_pool(b), cutoff, retry_ceiling, namespace_, queues, limit);
      },
      [&](const RedisBackend& b) {
        return redis_list_dead_for_auto_retry(b, cutoff, retry_ceiling, namespace_, queues, limit);
      });
}

// Another worker may retry the same entry between the listing and this call. JobNotFound is then
// an ordinary outcome and not a sign of a damaged store.
Result<std::string> storage_retry_dead(const StorageBackend& backend, const std::string& entry_id,
                                       const Namespace& namespace_) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::retry_dead(sql_pool(b), entry_id, namespace_); },
               [&](const RedisBackend& b) { return redis_retry_dead(b, entry_id, namespace_); });
}

// The cut-off is optional here and in storage_purge_dead_with_ttl, and an empty one is passed on
// as it is. No default is filled in, so the implementations must handle its absence.
Result<std::uint64_t> storage_purge_completed_with_ttl(const StorageBackend& backend,
                                                       std::optional<std::int64_t> cutoff) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::purge_completed_with_ttl(sql_pool(b), cutoff); },
               [&](const RedisBackend& b) { return redis_purge_completed_with_ttl(b, cutoff); });
}

Result<std::uint64_t> storage_purge_dead_with_ttl(const StorageBackend& backend, std::optional<std::int64_t> cutoff) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::purge_dead_with_ttl(sql_pool(b), cutoff); },
               [&](const RedisBackend& b) { return redis_purge_dead_with_ttl(b, cutoff); });
}

// The purges of logs, metrics and job errors require a cut-off, unlike the two above, so a caller
// with no age limit for a kind of record has to skip the call. No namespace or task narrows them.
Result<std::uint64_t> storage_purge_task_logs(const StorageBackend& backend, std::int64_t cutoff) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::purge_task_logs(sql_pool(b), cutoff); },
               [&](const RedisBackend& b) { return redis_purge_task_logs(b, cutoff); });
}

Result<std::uint64_t> storage_purge_task_metrics(const StorageBackend& backend, std::int64_t cutoff) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::purge_task_metrics(sql_pool(b), cutoff); },
               [&](const RedisBackend& b) { return redis_purge_task_metrics(b, cutoff); });
}

Result<std::uint64_t> storage_purge_job_errors(const StorageBackend& backend, std::int64_t cutoff) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::purge_job_errors(sql_pool(b), cutoff); },
               [&](const RedisBackend& b) { return redis_purge_job_errors(b, cutoff); });
}

// Takes the cut-offs together in one structure, where the purges take one each. For the figures to
// match a purge that follows, the caller has to use the same cut-offs for both; records added or
// removed in between still shift the result.
Result<RetentionCounts> storage_dry_run_retention(const StorageBackend& backend, const RetentionCutoffs& cutoffs,
                                                  std::int64_t now) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::dry_run_retention(sql_pool(b), cutoffs, now); },
               [&](const RedisBackend& b) { return redis_dry_run_retention(b, cutoffs, now); });
}

}  // namespace drovek
