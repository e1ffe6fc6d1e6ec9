/*
 * Pages through the archive's sorted index in two ways, by offset and by the position of the last
 * job seen. Both take ids from the index, load their records over one leased connection and add
 * the jobs that still exist to the page, cut down by redis::listed. An id does not tell its
 * namespace, so that filter can run only once the record is loaded.
 */
#include "core/storage/redis/archived_listings.hpp"

#include <algorithm>

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/job_batch.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/score_page.hpp"

namespace drovek {

namespace {

// Ids read per round trip while a namespace's jobs are looked for.
constexpr std::int64_t kWalkBatch = 500;

bool in_namespace(const Job& job, const std::optional<std::string>& namespace_) {
  return !namespace_ || job.namespace_ == namespace_;
}

}  // namespace

Result<std::vector<Job>> redis_list_archived(const RedisBackend& backend, std::int64_t limit, std::int64_t offset,
                                             const std::optional<std::string>& namespace_) {
  std::vector<Job> page;
  // Settled before a connection is taken; it also keeps a negative count from Redis, which would
  // read it as no limit at all.
  if (limit < 1) return page;
  offset = std::max<std::int64_t>(offset, 0);
  const std::string index = redis_key(backend, {"archived", "all"});
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  if (!namespace_) {
    // Redis cuts the page itself: offset 40 and limit 20 answer the 41st to 60th newest ids.
    DROVEK_TRY_ASSIGN(const auto reply, connection->command({"ZREVRANGEBYSCORE", index, "+inf", "-inf", "LIMIT",
                                                             std::to_string(offset), std::to_string(limit)}));
    DROVEK_TRY_ASSIGN(const auto ids, redis::texts(reply));
    DROVEK_TRY_ASSIGN(auto jobs, redis::load_jobs(*connection, backend, redis::RecordPlace::Archived, ids));
    for (auto& job : jobs) {
      if (job) page.push_back(redis::listed(std::move(*job)));
    }
    return page;
  }
  // The offset counts jobs of the namespace, not index entries, so it is used up after the filter:
  // with offset 2 and limit 3, the third to fifth matching jobs are returned.
  std::int64_t to_skip = offset;
  for (std::int64_t start = 0;; start += kWalkBatch) {
    // Both ends are inclusive, hence the minus one: the second batch reads ranks 500 to 999.
    DROVEK_TRY_ASSIGN(const auto reply, connection->command({"ZREVRANGE", index, std::to_string(start),
                                                             std::to_string(start + kWalkBatch - 1)}));
    DROVEK_TRY_ASSIGN(const auto ids, redis::texts(reply));
    DROVEK_TRY_ASSIGN(auto jobs, redis::load_jobs(*connection, backend, redis::RecordPlace::Archived, ids));
    for (auto& job : jobs) {
      if (!job || !in_namespace(*job, namespace_)) continue;
      if (to_skip > 0) {
        --to_skip;
        continue;
      }
      page.push_back(redis::listed(std::move(*job)));
      if (static_cast<std::int64_t>(page.size()) == limit) return page;
    }
    // The ids are counted, not the matches: a full batch may hold no job of the namespace while
    // older entries still follow.
    if (static_cast<std::int64_t>(ids.size()) < kWalkBatch) return page;
  }
}

Result<std::vector<Job>> redis_list_archived_after(const RedisBackend& backend, std::int64_t limit,
                                                   const std::optional<PagePosition>& after,
                                                   const std::optional<std::string>& namespace_) {
  std::vector<Job> page;
  if (limit < 1) return page;
  const std::string index = redis_key(backend, {"archived", "all"});
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  // With a namespace the walk reads larger pages, so that a sparse
  // namespace costs fewer trips.
  const std::int64_t batch = namespace_ ? std::max(limit, kWalkBatch) : limit;
  DROVEK_TRY(redis::walk_score_pages(*connection, index, after, batch,
                                     [&](const std::vector<std::string>& ids) -> Result<bool> {
    DROVEK_TRY_ASSIGN(auto jobs, redis::load_jobs(*connection, backend, redis::RecordPlace::Archived, ids));
    for (auto& job : jobs) {
      if (!job || !in_namespace(*job, namespace_)) continue;
      page.push_back(redis::listed(std::move(*job)));
      // The page is kept outside the callback and fills across batches; true ends the walk, even
      // in the middle of a batch.
      if (static_cast<std::int64_t>(page.size()) == limit) return true;
    }
    return false;
  }));
  return page;
}

}  // namespace drovek
