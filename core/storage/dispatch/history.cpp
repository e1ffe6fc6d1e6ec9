#include "core/storage/dispatch/history.hpp"

#include "core/storage/dispatch/redis_pending.hpp"
#include "core/storage/dispatch/route.hpp"
#include "core/storage/dispatch/sql_backend.hpp"
#include "core/storage/redis/archive_sweeps.hpp"
#include "core/storage/sql_ops/archive.hpp"
#include "core/storage/sql_ops/dead_letter_admin.hpp"
#include "core/storage/redis/replay_history.hpp"
#include "core/storage/sql_ops/replay.hpp"
#include "core/storage/sql_ops/retention.hpp"

namespace drovek {

using dispatch::route;
using dispatch::SqlBackend;
using Namespace = std::optional<std::string>;

Result<std::vector<DeadJobEntry>> storage_dead_letters(const StorageBackend& backend, std::int64_t limit,
                                                       std::int64_t offset, const Namespace& namespace_) {
  return route(
      backend,
      [&](const SqlBackend auto& b) {
        return sql_ops::list_dead_letters(sql_pool(b), limit, offset, namespace_);
      },
      dispatch::not_on_redis_yet<Result<std::vector<DeadJobEntry>>>("dead_letters"));
}

Result<std::vector<DeadJobEntry>> storage_dead_letters_by_task(const StorageBackend& backend,
                                                               const std::string& task_name, std::int64_t limit,
                                                               std::int64_t offset, const Namespace& namespace_) {
  return route(
      backend,
      [&](const SqlBackend auto& b) {
        return sql_ops::list_dead_letters_by_task(sql_pool(b), task_name, limit, offset, namespace_);
      },
      dispatch::not_on_redis_yet<Result<std::vector<DeadJobEntry>>>("dead_letters_by_task"));
}

Result<std::vector<DeadJobEntry>> storage_dead_letters_after(const StorageBackend& backend, std::int64_t limit,
                                                             const std::optional<PagePosition>& after,
                                                             const Namespace& namespace_) {
  return route(
      backend,
      [&](const SqlBackend auto& b) {
        return sql_ops::list_dead_letters_after(sql_pool(b), limit, after, namespace_);
      },
      dispatch::not_on_redis_yet<Result<std::vector<DeadJobEntry>>>("dead_letters_after"));
}

Result<bool> storage_delete_dead(const StorageBackend& backend, const std::string& entry_id,
                                 const Namespace& namespace_) {
  return route(backend,
               [&](const SqlBackend auto& b) { return sql_ops::delete_dead(sql_pool(b), entry_id, namespace_); },
               dispatch::not_on_redis_yet<Result<bool>>("delete_dead"));
}

Result<std::uint64_t> storage_purge_dead_by_task(const StorageBackend& backend, const std::string& task_name) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::purge_dead_by_task(sql_pool(b), task_name); },
               dispatch::not_on_redis_yet<Result<std::uint64_t>>("purge_dead_by_task"));
}

Result<std::uint64_t> storage_purge_dead(const StorageBackend& backend, std::int64_t cutoff) {
  return route(backend,
               [&](const SqlBackend auto& b) { return sql_ops::purge_dead_failed_before(sql_pool(b), cutoff); },
               dispatch::not_on_redis_yet<Result<std::uint64_t>>("purge_dead"));
}

Result<std::optional<std::string>> storage_replay_job(const StorageBackend& backend, const std::string& job_id,
                                                      const Namespace& namespace_) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::replay_job(sql_pool(b), job_id, namespace_); },
               [&](const RedisBackend& b) { return redis_replay_job(b, job_id, namespace_); });
}

Result<std::vector<ReplayRecord>> storage_get_replay_history(const StorageBackend& backend, const std::string& job_id) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::get_replay_history(sql_pool(b), job_id); },
               [&](const RedisBackend& b) { return redis_get_replay_history(b, job_id); });
}

Result<std::uint64_t> storage_archive_old_jobs(const StorageBackend& backend, std::int64_t cutoff) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::archive_old_jobs(sql_pool(b), cutoff); },
               [&](const RedisBackend& b) { return redis_archive_old_jobs(b, cutoff); });
}

Result<std::uint64_t> storage_purge_completed(const StorageBackend& backend, std::int64_t cutoff) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::purge_completed_before(sql_pool(b), cutoff); },
               [&](const RedisBackend& b) { return redis_purge_completed(b, cutoff); });
}

}  // namespace drovek
