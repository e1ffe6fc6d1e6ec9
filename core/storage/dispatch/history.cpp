/*
 * Lists, deletes and replays what finished or failed jobs leave behind, and sweeps old records by
 * a cutoff time. Every call goes through route to one of two handlers: the shared sql_ops function
 * on the backend's pool, or the Redis function. Dead letters can be paged by offset or from a
 * position, and removed by id, by task or by age. The sweeps run only when called and take their
 * cutoff from the caller, as no clock or schedule is kept here.
 */
#include "core/storage/dispatch/history.hpp"

#include "core/storage/dispatch/route.hpp"
#include "core/storage/dispatch/sql_backend.hpp"
#include "core/storage/redis/archive_sweeps.hpp"
#include "core/storage/redis/dead_letter_admin.hpp"
#include "core/storage/redis/dead_letter_store.hpp"
#include "core/storage/sql_ops/archive.hpp"
#include "core/storage/sql_ops/dead_letter_admin.hpp"
#include "core/storage/redis/replay_history.hpp"
#include "core/storage/sql_ops/replay.hpp"
#include "core/storage/sql_ops/retention.hpp"

namespace drovek {

using dispatch::route;
using dispatch::SqlBackend;
using Namespace = std::optional<std::string>;

// Pages by count: limit 50 with offset 100 gives the third page of fifty. Entries added or deleted
// between calls shift the later pages, so an entry may be seen twice or missed;
// storage_dead_letters_after does not count from the start.
Result<std::vector<DeadJobEntry>> storage_dead_letters(const StorageBackend& backend, std::int64_t limit,
                                                       std::int64_t offset, const Namespace& namespace_) {
  return route(
      backend,
      [&](const SqlBackend auto& b) {
        return sql_ops::list_dead_letters(sql_pool(b), limit, offset, namespace_);
      },
      [&](const RedisBackend& b) { return redis_dead_letters(b, limit, offset, namespace_); });
}

// The task name goes to the backend together with the limit and offset and is not applied to a
// page already read, so a limit of 50 means up to fifty entries of this task.
Result<std::vector<DeadJobEntry>> storage_dead_letters_by_task(const StorageBackend& backend,
                                                               const std::string& task_name, std::int64_t limit,
                                                               std::int64_t offset, const Namespace& namespace_) {
  return route(
      backend,
      [&](const SqlBackend auto& b) {
        return sql_ops::list_dead_letters_by_task(sql_pool(b), task_name, limit, offset, namespace_);
      },
      [&](const RedisBackend& b) { return redis_dead_letters_by_task(b, task_name, limit, offset, namespace_); });
}

// Continues from the position of the last entry read, so deleting entries already seen does not
// make the next page skip any. Leave `after` empty for the first page.
Result<std::vector<DeadJobEntry>> storage_dead_letters_after(const StorageBackend& backend, std::int64_t limit,
                                                             const std::optional<PagePosition>& after,
                                                             const Namespace& namespace_) {
  return route(
      backend,
      [&](const SqlBackend auto& b) {
        return sql_ops::list_dead_letters_after(sql_pool(b), limit, after, namespace_);
      },
      [&](const RedisBackend& b) { return redis_dead_letters_after(b, limit, after, namespace_); });
}

Result<bool> storage_delete_dead(const StorageBackend& backend, const std::string& entry_id,
                                 const Namespace& namespace_) {
  return route(backend,
               [&](const SqlBackend auto& b) { return sql_ops::delete_dead(sql_pool(b), entry_id, namespace_); },
               [&](const RedisBackend& b) { return redis_delete_dead(b, entry_id, namespace_); });
}

// No namespace is passed, unlike in the listings and storage_delete_dead, so a caller working
// within one namespace cannot narrow this purge to it.
Result<std::uint64_t> storage_purge_dead_by_task(const StorageBackend& backend, const std::string& task_name) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::purge_dead_by_task(sql_pool(b), task_name); },
               [&](const RedisBackend& b) { return redis_purge_dead_by_task(b, task_name); });
}

// The cutoff is a point in time and not an age: to keep the last 3000 units at time 10000, pass
// 7000. Passing the age itself would put the cutoff far in the past and leave the old entries in
// place.
Result<std::uint64_t> storage_purge_dead(const StorageBackend& backend, std::int64_t cutoff) {
  return route(backend,
               [&](const SqlBackend auto& b) { return sql_ops::purge_dead_failed_before(sql_pool(b), cutoff); },
               [&](const RedisBackend& b) { return redis_purge_dead(b, cutoff); });
}

// Success and a replayed job are two questions: the Result may be fine while the optional is
// empty, so test both before using the string.
Result<std::optional<std::string>> storage_replay_job(const StorageBackend& backend, const std::string& job_id,
                                                      const Namespace& namespace_) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::replay_job(sql_pool(b), job_id, namespace_); },
               [&](const RedisBackend& b) { return redis_replay_job(b, job_id, namespace_); });
}

// Looks up by job id alone, while storage_replay_job also takes a namespace; a caller that keeps
// namespaces apart has to check the job's own first.
Result<std::vector<ReplayRecord>> storage_get_replay_history(const StorageBackend& backend, const std::string& job_id) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::get_replay_history(sql_pool(b), job_id); },
               [&](const RedisBackend& b) { return redis_get_replay_history(b, job_id); });
}

// Archiving and storage_purge_completed are separate sweeps, each with its own cutoff. Nothing
// here ties them together, so their order and the gap between the cutoffs are the caller's to
// choose.
Result<std::uint64_t> storage_archive_old_jobs(const StorageBackend& backend, std::int64_t cutoff) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::archive_old_jobs(sql_pool(b), cutoff); },
               [&](const RedisBackend& b) { return redis_archive_old_jobs(b, cutoff); });
}

Result<std::uint64_t> storage_purge_completed(const StorageBackend& backend, std::int64_t cutoff) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::purge_completed_before(sql_pool(b), cutoff); },
               [&](const RedisBackend& b) { return redis_purge_completed(b, cutoff); });
}

}  // namespace drovek
