#include "core/storage/dispatch/claims.hpp"

#include "core/storage/dispatch/route.hpp"
#include "core/storage/dispatch/sql_backend.hpp"
#include "core/storage/redis/execution_claims.hpp"
#include "core/storage/redis/job_claim.hpp"
#include "core/storage/sql_ops/claims.hpp"
#include "core/storage/sql_ops/execution_claims.hpp"

namespace drovek {

using dispatch::route;
using dispatch::SqlBackend;

Result<std::optional<Job>> storage_claim_next(const StorageBackend& backend, const std::vector<std::string>& queues,
                                              std::int64_t now, const std::optional<std::string>& namespace_,
                                              const DispatchOrderFlags& order,
                                              const std::optional<std::string>& execution_owner) {
  return route(
      backend,
      [&](const SqlBackend auto& b) {
        return sql_ops::claim_next(sql_pool(b), queues, now, namespace_, order, execution_owner);
      },
      [&](const RedisBackend& b) { return redis_claim_next(b, queues, now, namespace_, order, execution_owner); });
}

Result<std::vector<Job>> storage_claim_batch(const StorageBackend& backend, const std::vector<std::string>& queues,
                                             std::int64_t now, const std::optional<std::string>& namespace_,
                                             std::uint64_t limit, const DispatchOrderFlags& order,
                                             const std::optional<std::string>& execution_owner) {
  return route(
      backend,
      [&](const SqlBackend auto& b) {
        return sql_ops::claim_batch(sql_pool(b), queues, now, namespace_, limit, order,
                                    execution_owner);
      },
      [&](const RedisBackend& b) {
        return redis_claim_batch(b, queues, now, namespace_, limit, order, execution_owner);
      });
}

Status storage_unclaim_job(const StorageBackend& backend, const std::string& job_id, std::int64_t due) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::unclaim_job(sql_pool(b), job_id, due); },
               [&](const RedisBackend& b) { return redis_unclaim_job(b, job_id, due); });
}

Result<bool> storage_claim_execution(const StorageBackend& backend, const std::string& job_id,
                                     const std::string& worker_id) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::claim_execution(sql_pool(b), job_id, worker_id); },
               [&](const RedisBackend& b) { return redis_claim_execution(b, job_id, worker_id); });
}

Result<std::vector<bool>> storage_claim_executions(const StorageBackend& backend,
                                                   const std::vector<std::string>& job_ids,
                                                   const std::string& worker_id) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::claim_executions(sql_pool(b), job_ids, worker_id); },
               [&](const RedisBackend& b) { return redis_claim_executions(b, job_ids, worker_id); });
}

Status storage_release_execution_claim(const StorageBackend& backend, const std::string& job_id,
                                       const std::optional<std::string>& namespace_) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::release_execution_claim(sql_pool(b), job_id, namespace_); },
               [&](const RedisBackend& b) { return redis_release_execution_claim(b, job_id, namespace_); });
}

Result<bool> storage_reclaim_execution(const StorageBackend& backend, const std::string& job_id,
                                       const std::string& expected_worker, const std::string& new_worker) {
  return route(
      backend,
      [&](const SqlBackend auto& b) {
        return sql_ops::reclaim_execution(sql_pool(b), job_id, expected_worker, new_worker);
      },
      [&](const RedisBackend& b) { return redis_reclaim_execution(b, job_id, expected_worker, new_worker); });
}

}  // namespace drovek
