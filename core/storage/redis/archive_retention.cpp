/*
 * Purges archived jobs by age, or counts what such a purge would take. A purge first indexes one
 * more batch of archived:all by expiry, then deletes the jobs due in that index, and last, given a
 * cut-off, walks archived:all by score for the rest. Records are loaded in batches and deleted
 * with their error histories kept. The walks share no state but the Redis keys; the dry run
 * repeats both selections without writing.
 */
#include "core/storage/redis/archive_retention.hpp"

#include <string>
#include <unordered_set>
#include <vector>

#include "core/storage/redis/archive_delete.hpp"
#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/job_batch.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/time.hpp"

namespace drovek {

namespace {

// The walks by score stop at a reply shorter than this, so the LIMIT they send and the size they
// compare with must stay the same number.
constexpr std::int64_t kBatch = 500;
const std::string kBatchText = std::to_string(kBatch);

// When the job's own time-to-live lets it go: completed_at + result_ttl_ms,
// none without either or when the sum leaves the range.
std::optional<std::int64_t> own_expiry(const Job& job) {
  if (!job.result_ttl_ms || !job.completed_at) return std::nullopt;
  std::int64_t at = 0;
  if (__builtin_add_overflow(*job.completed_at, *job.result_ttl_ms, &at)) return std::nullopt;
  return at;
}

// What the window may take: a job without a time-to-live of its own, or
// one whose own has run out by `now`.
bool window_takes(const Job& job, std::int64_t now) {
  if (!job.result_ttl_ms) return true;
  const auto expiry = own_expiry(job);
  // A job with a time-to-live but no computable expiry is left alone. Finished at 1000 with 500 to
  // live, it expires at 1500: kept when `now` is 1500, taken from 1501.
  return expiry && *expiry < now;
}

// Ids of `key` scored below `bound`, lowest first, `offset` in.
Result<std::vector<std::string>> ids_below(redis::Connection& connection, const std::string& key, std::int64_t bound,
                                           std::int64_t offset) {
  DROVEK_TRY_ASSIGN(const auto reply, connection.command({"ZRANGEBYSCORE", key, "-inf", redis::exclusive_bound(bound),
                                                          "LIMIT", std::to_string(offset), kBatchText}));
  return redis::texts(reply);
}

struct Keys {
  std::string all, expiry, cursor, backfilled;
  explicit Keys(const RedisBackend& backend)
      : all(redis_key(backend, {"archived", "all"})),
        expiry(redis_key(backend, {"archived", "expiry"})),
        cursor(redis_key(backend, {"archived", "expiry", "cursor"})),
        backfilled(redis_key(backend, {"archived", "expiry", "backfilled"})) {}
};

// Takes one step of a scan whose position lives in Redis, so successive purges carry it on. The
// flag is looked at before the cursor, as finishing deletes the cursor and a missing one means a
// start from 0.
Status backfill_batch(const RedisBackend& backend, const Keys& keys) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  DROVEK_TRY_ASSIGN(const auto state, connection->pipeline({{"GET", keys.backfilled}, {"GET", keys.cursor}}));
  DROVEK_TRY_ASSIGN(const auto done, redis::optional_text(state[0]));
  if (done) return {};
  DROVEK_TRY_ASSIGN(const auto saved, redis::optional_text(state[1]));
  const std::string cursor = saved.value_or("0");
  if (cursor.empty() || cursor.find_first_not_of("0123456789") != std::string::npos) {
    return CoreError::redis("archived:expiry:cursor is not a cursor: " + cursor);
  }
  DROVEK_TRY_ASSIGN(const auto reply, connection->command({"ZSCAN", keys.all, cursor, "COUNT", kBatchText}));
  if (reply.kind != redis::Reply::Kind::Array || reply.elements.size() != 2) {
    return CoreError::redis("unexpected reply type: expected a cursor and members");
  }
  DROVEK_TRY_ASSIGN(const auto next, redis::optional_text(reply.elements[0]));
  DROVEK_TRY_ASSIGN(const auto pairs, redis::texts(reply.elements[1]));
  std::vector<std::string> ids;
  // ZSCAN lists member, score, member, score, so the ids are at the even places.
  for (std::size_t i = 0; i < pairs.size(); i += 2) ids.push_back(pairs[i]);
  DROVEK_TRY_ASSIGN(const auto jobs, redis::load_jobs(*connection, backend, redis::RecordPlace::Archived, ids));
  redis::Command index{"ZADD", keys.expiry};
  for (const auto& job : jobs) {
    if (!job) continue;
    if (const auto expiry = own_expiry(*job)) {
      index.push_back(std::to_string(*expiry));
      index.push_back(job->id);
    }
  }
  std::vector<redis::Command> writes;
  if (index.size() > 2) writes.push_back(std::move(index));
  // A cursor of 0 from ZSCAN ends the scan. The index entries are queued ahead of the cursor, so
  // an interrupted run repeats a batch instead of skipping it, and adding the same id with the
  // same score again changes nothing.
  if (next.value_or("0") != "0") {
    writes.push_back({"SET", keys.cursor, *next});
  } else {
    writes.push_back({"SET", keys.backfilled, "1"});
    writes.push_back({"DEL", keys.cursor});
  }
  DROVEK_TRY(connection->pipeline(writes));
  return {};
}

// The score alone chooses here: a record is loaded to tell the deletion which entries to drop, not
// to check its expiry again.
Result<std::uint64_t> purge_own_expiry(const RedisBackend& backend, const Keys& keys, std::int64_t now) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  std::uint64_t purged = 0;
  for (;;) {
    // Each batch's deletions leave the index, so the next starts at 0 again.
    DROVEK_TRY_ASSIGN(const auto ids, ids_below(*connection, keys.expiry, now, 0));
    DROVEK_TRY_ASSIGN(auto jobs, redis::load_jobs(*connection, backend, redis::RecordPlace::Archived, ids));
    std::vector<Job> due;
    redis::Command stale{"ZREM", keys.expiry};
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (jobs[i]) {
        due.push_back(std::move(*jobs[i]));
      } else {
        stale.push_back(ids[i]);
      }
    }
    // Ids without a record never reach the deletion, so they have to leave the index here; 500 of
    // them would otherwise fill the next batch again and the loop would not end.
    if (stale.size() > 2) DROVEK_TRY(connection->command(stale));
    DROVEK_TRY_ASSIGN(const std::uint64_t deleted,
                      redis::delete_archived_jobs(*connection, backend, due, redis::ErrorHistory::Keep));
    purged += deleted;
    if (static_cast<std::int64_t>(ids.size()) < kBatch) return purged;
  }
}

Result<std::uint64_t> purge_window(const RedisBackend& backend, const Keys& keys, std::int64_t cutoff,
                                   std::int64_t now) {
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  std::uint64_t purged = 0;
  // The jobs kept so far stay at the front of the range; the next batch
  // starts after them so that none is read twice.
  std::int64_t kept = 0;
  for (;;) {
    DROVEK_TRY_ASSIGN(const auto ids, ids_below(*connection, keys.all, cutoff, kept));
    DROVEK_TRY_ASSIGN(auto jobs, redis::load_jobs(*connection, backend, redis::RecordPlace::Archived, ids));
    std::vector<Job> due;
    redis::Command stale{"ZREM", keys.all};
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!jobs[i]) {
        stale.push_back(ids[i]);
      } else if (window_takes(*jobs[i], now)) {
        due.push_back(std::move(*jobs[i]));
      } else {
        // Of 500 ids with 430 deleted, 20 stale and 50 kept, the next read starts at offset 50,
        // since the 450 others have left the range.
        ++kept;
      }
    }
    if (stale.size() > 2) DROVEK_TRY(connection->command(stale));
    DROVEK_TRY_ASSIGN(const std::uint64_t deleted,
                      redis::delete_archived_jobs(*connection, backend, due, redis::ErrorHistory::Keep));
    purged += deleted;
    if (static_cast<std::int64_t>(ids.size()) < kBatch) return purged;
  }
}

}  // namespace

Result<std::uint64_t> redis_purge_completed_with_ttl(const RedisBackend& backend,
                                                     std::optional<std::int64_t> cutoff) {
  // One reading of the clock serves both walks, so they agree on which jobs have expired. The
  // backfill goes first so that jobs it has just indexed can be deleted in the same call.
  const std::int64_t now = now_ms();
  const Keys keys(backend);
  DROVEK_TRY(backfill_batch(backend, keys));
  DROVEK_TRY_ASSIGN(std::uint64_t purged, purge_own_expiry(backend, keys, now));
  if (cutoff) {
    DROVEK_TRY_ASSIGN(const std::uint64_t windowed, purge_window(backend, keys, *cutoff, now));
    purged += windowed;
  }
  return purged;
}

Result<std::uint64_t> redis_dry_run_archived_retention(const RedisBackend& backend,
                                                       std::optional<std::int64_t> cutoff, std::int64_t now) {
  const Keys keys(backend);
  DROVEK_TRY_ASSIGN(auto connection, redis_connection(backend));
  std::unordered_set<std::string> due;
  for (std::int64_t offset = 0;;) {
    DROVEK_TRY_ASSIGN(const auto ids, ids_below(*connection, keys.expiry, now, offset));
    due.insert(ids.begin(), ids.end());
    offset += static_cast<std::int64_t>(ids.size());
    if (static_cast<std::int64_t>(ids.size()) < kBatch) break;
  }
  std::uint64_t count = due.size();
  if (!cutoff) return count;
  for (std::int64_t offset = 0;;) {
    DROVEK_TRY_ASSIGN(const auto ids, ids_below(*connection, keys.all, *cutoff, offset));
    offset += static_cast<std::int64_t>(ids.size());
    std::vector<std::string> unseen;
    for (const std::string& id : ids) {
      // A job due by its own expiry may lie under the cut-off too; skipping it keeps it from
      // counting twice.
      if (!due.contains(id)) unseen.push_back(id);
    }
    DROVEK_TRY_ASSIGN(const auto jobs, redis::load_jobs(*connection, backend, redis::RecordPlace::Archived, unseen));
    for (const auto& job : jobs) {
      // A job whose own time has run out can still turn up here when the backfill has not indexed
      // it yet.
      if (job && window_takes(*job, now)) ++count;
    }
    if (static_cast<std::int64_t>(ids.size()) < kBatch) return count;
  }
}

}  // namespace drovek
