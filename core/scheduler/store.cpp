/*
 * Forwards scheduler calls to the SQLite storage operations. Every function unwraps the
 * StorageBackend variant with std::visit and hands its arguments to a sqlite_ function, whose
 * Result or Status goes back to the caller. Two do more than forward: claim_batch converts the
 * dispatch order flags first, and running_in_queue picks one number out of a queue's statistics.
 * Nothing is kept between calls, so what one call leaves for the next lives in the store. The
 * lambdas may capture by reference because std::visit runs them before it returns.
 */
#include "core/scheduler/store.hpp"

#include <variant>

#include "core/storage/sqlite/breakers.hpp"
#include "core/storage/sqlite/execution_claims.hpp"
#include "core/storage/sqlite/job_errors.hpp"
#include "core/storage/sqlite/jobs_bulk.hpp"
#include "core/storage/sqlite/jobs_cancel.hpp"
#include "core/storage/sqlite/jobs_claim.hpp"
#include "core/storage/sqlite/jobs_read.hpp"
#include "core/storage/sqlite/locks.hpp"
#include "core/storage/sqlite/queue_state.hpp"
#include "core/storage/sqlite/rate_limits.hpp"
#include "core/storage/sqlite/workers.hpp"

namespace drovek::scheduler::store {

// The two layers of the return type say different things: an error means the load failed, while
// nullopt is a successful answer without a state. A caller that folds them together would treat a
// failed read like a task that has no breaker stored.
Result<std::optional<CircuitBreakerState>> load_circuit_breaker(const StorageBackend& backend,
                                                                const std::string& task_name) {
  return std::visit([&](const SqliteBackend& b) { return sqlite_load_circuit_breaker(b, task_name); }, backend);
}

Status store_circuit_breaker(const StorageBackend& backend, const CircuitBreakerState& state) {
  return std::visit([&](const SqliteBackend& b) { return sqlite_store_circuit_breaker(b, state); }, backend);
}

Result<std::vector<std::string>> list_paused_queues(const StorageBackend& backend) {
  return std::visit([&](const SqliteBackend& b) { return sqlite_list_paused_queues(b); }, backend);
}

Result<std::vector<Job>> claim_batch(const StorageBackend& backend, const std::vector<std::string>& queues,
                                     std::int64_t now, NamespaceRef namespace_, std::uint64_t limit,
                                     const DispatchOrderFlags& lifo) {
  return std::visit(
      [&](const SqliteBackend& b) {
        // The storage operation takes marks, not the raw order flags, so they are converted here
        // on every call. Any nonzero flag becomes true: flags of 1 and 2 both mark their queue, 0
        // gives it an explicit false, and a queue absent from the flags gets no entry. The marks
        // are local and only have to outlive the call below.
        LifoMarks marks;
        for (const auto& [queue, flag] : lifo) marks.emplace(queue, flag != 0);
        return sqlite_claim_batch(b, queues, now, namespace_, limit, marks);
      },
      backend);
}

// The bool is the answer about the claim and the error is a failure to get one, so test both: a
// Result that holds false is still a successful Result.
Result<bool> claim_execution(const StorageBackend& backend, const std::string& job_id, const std::string& owner) {
  return std::visit([&](const SqliteBackend& b) { return sqlite_claim_execution(b, job_id, owner); }, backend);
}

Status release_execution_claim(const StorageBackend& backend, const std::string& job_id, NamespaceRef namespace_) {
  return std::visit([&](const SqliteBackend& b) { return sqlite_release_execution_claim(b, job_id, namespace_); },
                    backend);
}

// Only the job id and the due time go down, with no owner or claim token. That differs from
// rollback_claim in worker_dispatch.cpp, which names the claim it undoes and accepts that the job
// was taken back meanwhile.
Status unclaim_job(const StorageBackend& backend, const std::string& job_id, std::int64_t due) {
  return std::visit([&](const SqliteBackend& b) { return sqlite_unclaim_job(b, job_id, due); }, backend);
}

Result<std::int64_t> running_in_queue(const StorageBackend& backend, const std::string& queue,
                                      NamespaceRef namespace_) {
  // The explicit return type is needed: the macro can return an error and the last line returns a
  // plain integer, so the lambda has no single type to deduce.
  return std::visit(
      [&](const SqliteBackend& b) -> Result<std::int64_t> {
        // A failed statistics read leaves the function here, so the caller gets the error and not
        // a count of 0, which would look like an idle queue.
        DROVEK_TRY_ASSIGN(auto stats, sqlite_stats_by_queue(b, queue, namespace_));
        return stats.running;
      },
      backend);
}

Result<std::int64_t> running_of_task(const StorageBackend& backend, const std::string& task_name,
                                     NamespaceRef namespace_) {
  return std::visit([&](const SqliteBackend& b) { return sqlite_count_running_by_task(b, task_name, namespace_); },
                    backend);
}

// An empty bucket and a failed store are different results, false and an error. No instant is
// passed, unlike in the maintenance calls, so the time used for the refill is not the caller's to
// choose.
Result<bool> try_acquire_rate_limit(const StorageBackend& backend, const std::string& key, double capacity,
                                    double refill_per_sec) {
  return std::visit(
      [&](const SqliteBackend& b) { return sqlite_try_acquire_rate_limit(b, key, capacity, refill_per_sec); },
      backend);
}

Result<std::optional<Job>> get_job(const StorageBackend& backend, const std::string& job_id, NamespaceRef namespace_) {
  return std::visit([&](const SqliteBackend& b) { return sqlite_get_job(b, job_id, namespace_); }, backend);
}

// The whole list goes down in one call under one namespace, so successes from different namespaces
// have to be split into separate calls.
Status complete_jobs(const StorageBackend& backend, const std::vector<JobSuccess>& successes, NamespaceRef namespace_) {
  return std::visit([&](const SqliteBackend& b) { return sqlite_complete_job(b, successes, namespace_); }, backend);
}

Status mark_job_complete(const StorageBackend& backend, const std::string& job_id, const std::optional<Bytes>& result,
                         NamespaceRef namespace_) {
  return std::visit([&](const SqliteBackend& b) { return sqlite_mark_job_complete(b, job_id, result, namespace_); },
                    backend);
}

Status mark_job_cancelled(const StorageBackend& backend, const std::string& job_id, NamespaceRef namespace_) {
  return std::visit([&](const SqliteBackend& b) { return sqlite_mark_job_cancelled(b, job_id, namespace_); }, backend);
}

Status schedule_retry(const StorageBackend& backend, const std::string& job_id, std::int64_t at,
                      NamespaceRef namespace_) {
  return std::visit([&](const SqliteBackend& b) { return sqlite_schedule_retry(b, job_id, at, namespace_); }, backend);
}

Status record_job_error(const StorageBackend& backend, const std::string& job_id, std::int32_t attempt,
                        const std::string& error, NamespaceRef namespace_) {
  return std::visit(
      [&](const SqliteBackend& b) { return sqlite_record_job_error(b, job_id, attempt, error, namespace_); }, backend);
}

Status record_metric(const StorageBackend& backend, const MetricSample& sample) {
  return std::visit([&](const SqliteBackend& b) { return sqlite_record_metric(b, sample); }, backend);
}

Result<std::uint64_t> expire_pending_jobs(const StorageBackend& backend, std::int64_t now) {
  return std::visit([&](const SqliteBackend& b) { return sqlite_expire_pending_jobs(b, now); }, backend);
}

Result<std::uint64_t> reap_expired_locks(const StorageBackend& backend, std::int64_t now) {
  return std::visit([&](const SqliteBackend& b) { return sqlite_reap_expired_locks(b, now); }, backend);
}

// The cutoff is passed on unchanged, so a retention period has to be subtracted beforehand: to
// keep the last 3600000 ms at time 10000000, the caller passes 6400000.
Result<std::uint64_t> purge_execution_claims(const StorageBackend& backend, std::int64_t cutoff) {
  return std::visit([&](const SqliteBackend& b) { return sqlite_purge_execution_claims(b, cutoff); }, backend);
}

Result<std::vector<Job>> list_running_jobs(const StorageBackend& backend, std::int64_t now, NamespaceRef namespace_) {
  return std::visit([&](const SqliteBackend& b) { return sqlite_list_running_jobs(b, now, namespace_); }, backend);
}

Result<std::vector<std::string>> list_live_worker_ids(const StorageBackend& backend, std::int64_t cutoff) {
  return std::visit([&](const SqliteBackend& b) { return sqlite_list_live_worker_ids(b, cutoff); }, backend);
}

Result<std::vector<ClaimedJob>> find_unclaimed_running_jobs(const StorageBackend& backend,
                                                            const std::vector<std::string>& live_workers,
                                                            NamespaceRef namespace_) {
  return std::visit(
      [&](const SqliteBackend& b) { return sqlite_find_unclaimed_running_jobs(b, live_workers, namespace_); }, backend);
}

// Both owners go down with the call, so the operation can compare the claim's present owner with
// the one the caller saw. The bool must be checked before the job is treated as taken over, since
// a successful Result may hold false.
Result<bool> reclaim_execution(const StorageBackend& backend, const std::string& job_id, const std::string& old_owner,
                               const std::string& new_owner) {
  return std::visit(
      [&](const SqliteBackend& b) { return sqlite_reclaim_execution(b, job_id, old_owner, new_owner); }, backend);
}

}  // namespace drovek::scheduler::store
