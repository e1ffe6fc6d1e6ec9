/*
 * Hands out due jobs and manages their execution claims by sending each call through route, which
 * picks a handler by the backend held. SQL backends share one handler that gets its pool from
 * sql_pool and calls sql_ops, while Redis has its own functions. A job is taken singly or in a
 * batch, with its claim or with the claim recorded by a later call; it can then be put back, or
 * have its claim released. Listing the held claims lets a worker compare the store's view with its
 * own.
 */
#include "core/storage/dispatch/claims.hpp"

#include "core/storage/dispatch/route.hpp"
#include "core/storage/dispatch/sql_backend.hpp"
#include "core/storage/redis/execution_claims.hpp"
#include "core/storage/redis/job_claim.hpp"
#include "core/storage/redis/job_sweeps.hpp"
#include "core/storage/sql_ops/claims.hpp"
#include "core/storage/sql_ops/execution_claims.hpp"
#include "core/storage/sql_ops/scans.hpp"

namespace drovek {

using dispatch::route;
using dispatch::SqlBackend;

// Without a claim here, taking the job and recording who runs it are two calls, the second being
// storage_claim_execution. A worker that stops between them leaves a job taken but not tied to
// anyone, which passing the claim avoids.
Result<std::optional<Job>> storage_claim_next(const StorageBackend& backend, const std::vector<std::string>& queues,
                                              std::int64_t now, const std::optional<std::string>& namespace_,
                                              const DispatchOrderFlags& order,
                                              const std::optional<ExecutionClaim>& claim) {
  return route(
      backend,
      [&](const SqlBackend auto& b) {
        return sql_ops::claim_next(sql_pool(b), queues, now, namespace_, order, claim);
      },
      [&](const RedisBackend& b) { return redis_claim_next(b, queues, now, namespace_, order, claim); });
}

// The limit covers all queues together: with a limit of 5, three due jobs in the first queue and
// four in the second, at most two come from the second. As a later queue's error is not returned
// once jobs were claimed, a short batch does not prove that nothing more is due.
Result<std::vector<Job>> storage_claim_batch(const StorageBackend& backend, const std::vector<std::string>& queues,
                                             std::int64_t now, const std::optional<std::string>& namespace_,
                                             std::uint64_t limit, const DispatchOrderFlags& order,
                                             const std::optional<ExecutionClaim>& claim) {
  return route(
      backend,
      [&](const SqlBackend auto& b) {
        return sql_ops::claim_batch(sql_pool(b), queues, now, namespace_, limit, order,
                                    claim);
      },
      [&](const RedisBackend& b) {
        return redis_claim_batch(b, queues, now, namespace_, limit, order, claim);
      });
}

// Pass the claim whenever the job was taken under one. Without it the move is not tied to a
// particular run, and a job since claimed again could be put back.
Status storage_unclaim_job(const StorageBackend& backend, const std::string& job_id, std::int64_t due,
                           const std::optional<ExecutionClaim>& claim) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::unclaim_job(sql_pool(b), job_id, due, claim); },
               [&](const RedisBackend& b) { return redis_unclaim_job(b, job_id, due, claim); });
}

// Unlike storage_claim_next, this does not replace a claim the job already has, so false means
// that the caller must not run the job under this claim.
Result<bool> storage_claim_execution(const StorageBackend& backend, const std::string& job_id,
                                     const ExecutionClaim& claim) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::claim_execution(sql_pool(b), job_id, claim); },
               [&](const RedisBackend& b) { return redis_claim_execution(b, job_id, claim); });
}

// Answers are matched to jobs by position: for ids a and b, where b already has a claim, the
// result is true, false. Keep the order of job_ids until the answers are read.
Result<std::vector<bool>> storage_claim_executions(const StorageBackend& backend,
                                                   const std::vector<std::string>& job_ids,
                                                   const ExecutionClaim& claim) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::claim_executions(sql_pool(b), job_ids, claim); },
               [&](const RedisBackend& b) { return redis_claim_executions(b, job_ids, claim); });
}

// Only the job and namespace are named, not an owner or token, so it is up to the caller to
// release a claim it is done with.
Status storage_release_execution_claim(const StorageBackend& backend, const std::string& job_id,
                                       const std::optional<std::string>& namespace_) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::release_execution_claim(sql_pool(b), job_id, namespace_); },
               [&](const RedisBackend& b) { return redis_release_execution_claim(b, job_id, namespace_); });
}

// The token tells two runs of one job apart: the same job id under another token is a different
// claim from the one the worker started with.
Result<std::vector<ClaimedJob>> storage_list_held_claims(const StorageBackend& backend, const std::string& owner,
                                                         const std::optional<std::string>& namespace_) {
  return route(
      backend,
      [&](const SqlBackend auto& b) { return sql_ops::list_running_jobs_claimed_by(sql_pool(b), owner, namespace_); },
      [&](const RedisBackend& b) { return redis_list_held_claims(b, owner, namespace_); });
}

}  // namespace drovek
