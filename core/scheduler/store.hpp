/*
 * Declares free functions that keep no state: the backend is the first argument of each, and
 * failures come back in the Result or Status, so none may be ignored. The declarations follow a
 * job's path, from breaker and queue checks through claiming, limits and outcomes to maintenance.
 * Job ids tie the calls together: a claimed Job carries the id that the claim, outcome and error
 * calls take. Times are passed in by the caller as 64-bit integers.
 */
#pragma once
// The storage operations the scheduler needs beyond the shared dispatch
// functions, each routed to the operation of the backend the state holds.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/backend.hpp"
#include "core/storage/circuit_breaker_state.hpp"
#include "core/storage/dispatch.hpp"
#include "core/storage/job.hpp"
#include "core/storage/sqlite/jobs_finish.hpp"
#include "core/storage/sqlite/jobs_scans.hpp"
#include "core/storage/sqlite/metrics.hpp"

namespace drovek::scheduler::store {

using NamespaceRef = const std::optional<std::string>&;

Result<std::optional<CircuitBreakerState>> load_circuit_breaker(const StorageBackend& backend,
                                                                const std::string& task_name);
Status store_circuit_breaker(const StorageBackend& backend, const CircuitBreakerState& state);
Result<std::vector<std::string>> list_paused_queues(const StorageBackend& backend);

// Hands back the jobs themselves, so the caller needs no second read to learn their ids. The lifo
// flags are looked at per queue and only tested against zero.
Result<std::vector<Job>> claim_batch(const StorageBackend& backend, const std::vector<std::string>& queues,
                                     std::int64_t now, NamespaceRef namespace_, std::uint64_t limit,
                                     const DispatchOrderFlags& lifo);
Result<bool> claim_execution(const StorageBackend& backend, const std::string& job_id, const std::string& owner);
Status release_execution_claim(const StorageBackend& backend, const std::string& job_id, NamespaceRef namespace_);
// A claimed job back to Pending, due at `due`, without spending a retry.
Status unclaim_job(const StorageBackend& backend, const std::string& job_id, std::int64_t due);
// This count and the one below differ in what they group by: one queue whatever its tasks, or one
// task whatever its queues. A limit on one says nothing about the other, so a job subject to both
// needs both counts.
Result<std::int64_t> running_in_queue(const StorageBackend& backend, const std::string& queue,
                                      NamespaceRef namespace_);
Result<std::int64_t> running_of_task(const StorageBackend& backend, const std::string& task_name,
                                     NamespaceRef namespace_);
// Takes one token from the bucket under `key`; false when it is empty.
Result<bool> try_acquire_rate_limit(const StorageBackend& backend, const std::string& key, double capacity,
                                    double refill_per_sec);

Result<std::optional<Job>> get_job(const StorageBackend& backend, const std::string& job_id, NamespaceRef namespace_);
Status complete_jobs(const StorageBackend& backend, const std::vector<JobSuccess>& successes, NamespaceRef namespace_);
// Finishes a single job by id, where complete_jobs takes a list. The result is optional: nullopt
// means no result, which is not the same value as a result of zero bytes.
Status mark_job_complete(const StorageBackend& backend, const std::string& job_id, const std::optional<Bytes>& result,
                         NamespaceRef namespace_);
Status mark_job_cancelled(const StorageBackend& backend, const std::string& job_id, NamespaceRef namespace_);
// Takes the time of the retry, not a delay: for a wait of 500 at time 1000, pass 1500.
Status schedule_retry(const StorageBackend& backend, const std::string& job_id, std::int64_t at,
                      NamespaceRef namespace_);
Status record_job_error(const StorageBackend& backend, const std::string& job_id, std::int32_t attempt,
                        const std::string& error, NamespaceRef namespace_);
Status record_metric(const StorageBackend& backend, const MetricSample& sample);

// Maintenance: expiry, stale locks and claims, and the scans for jobs that
// timed out or lost their worker.
Result<std::uint64_t> expire_pending_jobs(const StorageBackend& backend, std::int64_t now);
// Like the expiry above and the purge below, this takes no namespace, so a caller cannot narrow it
// to its own. The job scans further down do take one.
Result<std::uint64_t> reap_expired_locks(const StorageBackend& backend, std::int64_t now);
Result<std::uint64_t> purge_execution_claims(const StorageBackend& backend, std::int64_t cutoff);
Result<std::vector<Job>> list_running_jobs(const StorageBackend& backend, std::int64_t now, NamespaceRef namespace_);
Result<std::vector<std::string>> list_live_worker_ids(const StorageBackend& backend, std::int64_t cutoff);
// The live worker list is an input, in the form list_live_worker_ids returns, so that call comes
// first. Its cutoff therefore decides who counts as alive here: a stale or empty list makes
// running workers look gone. Treat a failed listing as an error, not as an empty list.
Result<std::vector<ClaimedJob>> find_unclaimed_running_jobs(const StorageBackend& backend,
                                                            const std::vector<std::string>& live_workers,
                                                            NamespaceRef namespace_);
Result<bool> reclaim_execution(const StorageBackend& backend, const std::string& job_id, const std::string& old_owner,
                               const std::string& new_owner);

}  // namespace drovek::scheduler::store
