/*
 * Sends the paged listings and the status counts to the SQL or the Redis implementation, whichever
 * the queue's backend calls for. The listings come in two forms: by offset, or by continuing after
 * the position of the last row seen. Filters, limits and positions are handed on as given, and
 * nothing is remembered between pages, so the caller carries the offset or position from one call
 * to the next.
 */
#include "core/storage/dispatch/listings.hpp"

#include "core/storage/dispatch/route.hpp"
#include "core/storage/dispatch/sql_backend.hpp"
#include "core/storage/redis/archived_listings.hpp"
#include "core/storage/redis/job_listings.hpp"
#include "core/storage/redis/job_stats.hpp"
#include "core/storage/sql_ops/listings.hpp"
#include "core/storage/sql_ops/stats.hpp"

namespace drovek {

using dispatch::route;
using dispatch::SqlBackend;

// A limit of 50 with an offset of 100 gives the 101st to the 150th job. Jobs created between two
// calls push the rest down, so a row can turn up again on the next page.
Result<std::vector<Job>> storage_list_jobs_filtered(const StorageBackend& backend, const JobFilter& filter,
                                                    std::int64_t limit, std::int64_t offset) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::list_jobs(sql_pool(b), filter, limit, offset); },
               [&](const RedisBackend& b) { return redis_list_jobs_filtered(b, filter, limit, offset); });
}

// The next page starts from the created_at and id of the last job received; no position means the
// first page. The id settles ties, so jobs created at the same instant are neither skipped nor
// repeated at a page boundary.
Result<std::vector<Job>> storage_list_jobs_filtered_after(const StorageBackend& backend, const JobFilter& filter,
                                                          std::int64_t limit,
                                                          const std::optional<PagePosition>& after) {
  return route(backend,
               [&](const SqlBackend auto& b) { return sql_ops::list_jobs_after(sql_pool(b), filter, limit, after); },
               [&](const RedisBackend& b) { return redis_list_jobs_filtered_after(b, filter, limit, after); });
}

// limit and offset have the same type, so swapping them still compiles; both arms take the limit
// first.
Result<std::vector<Job>> storage_list_archived(const StorageBackend& backend, std::int64_t limit,
                                               std::int64_t offset, const std::optional<std::string>& namespace_) {
  return route(backend,
               [&](const SqlBackend auto& b) { return sql_ops::list_archived(sql_pool(b), limit, offset, namespace_); },
               [&](const RedisBackend& b) { return redis_list_archived(b, limit, offset, namespace_); });
}

// The position holds a completed_at here but a created_at in storage_list_jobs_filtered_after.
// Both use PagePosition, so the compiler does not catch a position carried from one listing to the
// other.
Result<std::vector<Job>> storage_list_archived_after(const StorageBackend& backend, std::int64_t limit,
                                                     const std::optional<PagePosition>& after,
                                                     const std::optional<std::string>& namespace_) {
  return route(
      backend,
      [&](const SqlBackend auto& b) {
        return sql_ops::list_archived_after(sql_pool(b), limit, after, namespace_);
      },
      [&](const RedisBackend& b) { return redis_list_archived_after(b, limit, after, namespace_); });
}

Result<QueueStats> storage_stats(const StorageBackend& backend, const std::optional<std::string>& namespace_) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::stats(sql_pool(b), namespace_); },
               [&](const RedisBackend& b) { return redis_stats(b, namespace_); });
}

// Gives the figures for the queues in one call, keyed by queue name. The map has no order, so a
// caller that displays it has to sort.
Result<std::unordered_map<std::string, QueueStats>> storage_stats_all_queues(
    const StorageBackend& backend, const std::optional<std::string>& namespace_) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::stats_all_queues(sql_pool(b), namespace_); },
               [&](const RedisBackend& b) { return redis_stats_all_queues(b, namespace_); });
}

// Takes no namespace, unlike the other counts here, so the result can exceed the pending figure
// that storage_stats_by_queue gives for one namespace.
Result<std::int64_t> storage_count_pending_by_queue(const StorageBackend& backend, const std::string& queue) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::count_pending_by_queue(sql_pool(b), queue); },
               [&](const RedisBackend& b) { return redis_count_pending_by_queue(b, queue); });
}

}  // namespace drovek
