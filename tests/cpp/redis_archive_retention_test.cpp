// The retention of the Redis archive against the real server: the purge by
// a job's own time-to-live and by the window, its dry run, and the backfill
// of the expiry index.
#include <gtest/gtest.h>

#include <limits>

#include "core/storage/job_error.hpp"
#include "core/storage/redis/archive_retention.hpp"
#include "core/storage/redis/dead_letter_codec.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/retention_counts.hpp"
#include "core/time.hpp"
#include "support/redis_archive_fixture.hpp"
#include "support/redis_backend.hpp"
#include "support/redis_job_indexes.hpp"

namespace drovek {
namespace {

using testing::exists;
using testing::finished_job;
using testing::members;
using testing::put_archived;
using testing::redis_raw;
using Ids = std::vector<std::string>;

std::string all_key(const RedisBackend& backend) { return redis_key(backend, {"archived", "all"}); }
// The score is the time a job falls due, its completion time plus its time-to-live, so due jobs
// are those scored up to now.
std::string expiry_key(const RedisBackend& backend) { return redis_key(backend, {"archived", "expiry"}); }

TEST(RedisArchiveRetention, RetentionTakesDueJobsByTheirOwnTimeToLiveAndByTheWindow) {
  DROVEK_OPEN_REDIS(backend);
  // The purge takes no time argument, unlike the dry run, so the jobs have to be placed relative
  // to the real clock.
  const std::int64_t now = now_ms();
  constexpr std::int64_t kDay = 86'400'000;
  const auto with_ttl = [](Job job, std::int64_t ttl) {
    job.result_ttl_ms = ttl;
    return job;
  };
  // ttl-due ran out at now - 1,000. old-long-ttl is two days old, past the one-day window used
  // below, but its own seven days run for five more, and they take the window's place.
  for (const Job& job : {
           with_ttl(finished_job("ttl-due", JobStatus::Complete, now - 2'000), 1'000),
           with_ttl(finished_job("ttl-running", JobStatus::Complete, now - 500), 1'000),
           finished_job("old-plain", JobStatus::Dead, now - 2 * kDay),
           with_ttl(finished_job("old-long-ttl", JobStatus::Complete, now - 2 * kDay), 7 * kDay),
           finished_job("fresh-plain", JobStatus::Cancelled, now - 3'600'000),
       }) {
    put_archived(backend, job);
    redis_raw(backend, {"RPUSH", redis::job_errors_key(backend, job.id), "{}"});
  }
  // Two index entries without a record, one per index, to see how each is counted and cleared.
  redis_raw(backend, {"ZADD", expiry_key(backend), std::to_string(now - 10), "gone-from-expiry"});
  redis_raw(backend, {"ZADD", all_key(backend), std::to_string(now - 3 * kDay), "gone-from-all"});
  // Marks the expiry index as complete, so the purges below do not start a backfill of their own.
  redis_raw(backend, {"SET", redis_key(backend, {"archived", "expiry", "backfilled"}), "1"});

  // The dry run counts a due expiry entry whose record is gone, and changes
  // nothing.
  const struct {
    std::optional<std::int64_t> cutoff;
    std::uint64_t count;
  } dry_runs[] = {{std::nullopt, 2}, {now - kDay, 3}};
  // Without a window the count is ttl-due and gone-from-expiry. A cutoff one day back adds
  // old-plain and makes 3; gone-from-all is not counted, nor is old-long-ttl.
  for (const auto& run : dry_runs) {
    auto counted = redis_dry_run_archived_retention(backend, run.cutoff, now);
    ASSERT_TRUE(counted.ok()) << counted.error().to_string();
    EXPECT_EQ(*counted, run.count);
  }
  EXPECT_EQ(members(backend, all_key(backend)).size(), 6u);

  // Entries without a record are dropped but not counted as purged. The first run therefore
  // reports 1 where the dry run said 2, and the second reports old-plain alone although
  // gone-from-all leaves with it. The third run finds nothing more to do.
  const struct {
    std::optional<std::int64_t> cutoff;
    std::uint64_t purged;
    Ids left;
  } purges[] = {
      {std::nullopt, 1, {"fresh-plain", "gone-from-all", "old-long-ttl", "old-plain", "ttl-running"}},
      {now - kDay, 1, {"fresh-plain", "old-long-ttl", "ttl-running"}},
      {now - kDay, 0, {"fresh-plain", "old-long-ttl", "ttl-running"}},
  };
  for (const auto& step : purges) {
    auto purged = redis_purge_completed_with_ttl(backend, step.cutoff);
    ASSERT_TRUE(purged.ok()) << purged.error().to_string();
    EXPECT_EQ(*purged, step.purged);
    EXPECT_EQ(members(backend, all_key(backend)), step.left);
  }
  EXPECT_EQ(members(backend, expiry_key(backend)), (Ids{"old-long-ttl", "ttl-running"}));
  for (const char* id : {"ttl-due", "old-plain"}) {
    EXPECT_FALSE(exists(backend, redis::archived_key(backend, id))) << id;
    EXPECT_TRUE(exists(backend, redis::job_errors_key(backend, id))) << id;  // their own window purges them
  }
  EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
}

TEST(RedisArchiveRetention, DryRunCountsEveryStoreAndDeletesNothing) {
  DROVEK_OPEN_REDIS(backend);
  const std::int64_t now = now_ms();
  constexpr std::int64_t kCutoff = 1'000'000;
  // Writes the record and its index entry, scored by failure time, as two separate keys. The cases
  // further down write just one of them, or a broken record.
  const auto dead = [&](const std::string& id, std::int64_t failed_at, std::optional<std::int64_t> ttl) {
    DeadJobEntry entry;
    entry.id = id;
    entry.failed_at = failed_at;
    entry.result_ttl_ms = ttl;
    redis_raw(backend, {"SET", redis_key(backend, {"dlq", id}), redis::encode_dead_job_entry(entry)});
    redis_raw(backend, {"ZADD", redis_key(backend, {"dlq", "all"}), std::to_string(failed_at), id});
  };
  dead("d-old", kCutoff - 1, std::nullopt);
  // Failed exactly at the cutoff, which is not yet old enough: dead jobs have to be strictly
  // before it.
  dead("d-edge", kCutoff, std::nullopt);
  dead("d-ttl-due", 0, 10);
  // 10 plus the largest int64 does not fit. The sum has to stop at the maximum, which keeps the
  // job from falling due; a wrapped sum would be negative and count as long past.
  dead("d-ttl-saturates", 10, std::numeric_limits<std::int64_t>::max());
  redis_raw(backend, {"SET", redis_key(backend, {"dlq", "d-unreadable"}), "{"});
  redis_raw(backend, {"ZADD", redis_key(backend, {"dlq", "all"}), "0", "d-unreadable"});
  redis_raw(backend, {"ZADD", redis_key(backend, {"dlq", "all"}), "0", "d-gone"});
  // j1 has one error before the cutoff and one at it, so the count must go by error, not by job:
  // with the one of j2 that makes 2.
  for (const auto& [job, failed_at] : {std::pair{"j1", kCutoff - 1}, {"j1", kCutoff}, {"j2", std::int64_t{5}}}) {
    redis_raw(backend, {"RPUSH", redis::job_errors_key(backend, job),
                        job_error_to_json(JobError{"e", job, 1, "boom", failed_at})});
  }
  redis_raw(backend, {"RPUSH", redis::job_errors_key(backend, "j3"), "not json"});
  // For logs and metrics an entry exactly at the cutoff does count, unlike dead jobs and job
  // errors, so each index gives 1.
  for (const char* index : {"logs", "metrics"}) {
    redis_raw(backend, {"ZADD", redis_key(backend, {index, "all"}), std::to_string(kCutoff), "at", std::to_string(kCutoff + 1),
                        "after"});
  }

  // The second number is the dead jobs: d-ttl-due alone without windows, and d-old as well with
  // them. The unreadable and the missing record are not counted, and the last number leaves out
  // the error that is not JSON.
  const struct {
    RetentionCutoffs cutoffs;
    RetentionCounts counts;
  } runs[] = {
      // Windows off: only what outlived a time-to-live of its own.
      {{}, {0, 1, 0, 0, 0}},
      {{kCutoff, kCutoff, kCutoff, kCutoff, kCutoff}, {0, 2, 1, 1, 2}},
  };
  for (const auto& run : runs) {
    auto counted = redis_dry_run_retention(backend, run.cutoffs, now);
    ASSERT_TRUE(counted.ok()) << counted.error().to_string();
    EXPECT_EQ(*counted, run.counts);
  }
  EXPECT_EQ(redis_raw(backend, {"ZCARD", redis_key(backend, {"dlq", "all"})}).integer, 6);
  EXPECT_EQ(redis_raw(backend, {"LLEN", redis::job_errors_key(backend, "j1")}).integer, 2);
}

TEST(RedisArchiveRetention, TheExpiryIndexIsBackfilledABatchPerRun) {
  DROVEK_OPEN_REDIS(backend);
  // Has to be more than a single run can index, or the checks after the first run would find the
  // backfill finished.
  constexpr int kJobs = 1'100;
  const std::int64_t now = now_ms();
  for (int i = 0; i < kJobs; ++i) {
    Job job = finished_job("j" + std::to_string(i), JobStatus::Complete, now);
    job.result_ttl_ms = 3'600'000;
    // The time-to-live is then on the record alone, and the index entry has to come from the
    // backfill. An hour is long enough that no job falls due and leaves the archive during the
    // test.
    put_archived(backend, job, std::nullopt, /*with_expiry=*/false);
  }
  put_archived(backend, finished_job("no-ttl", JobStatus::Complete, now));
  const std::string cursor = redis_key(backend, {"archived", "expiry", "cursor"});
  const std::string done = redis_key(backend, {"archived", "expiry", "backfilled"});

  ASSERT_TRUE(redis_purge_completed_with_ttl(backend, std::nullopt).ok());
  const auto first = members(backend, expiry_key(backend)).size();
  EXPECT_GT(first, 0u);
  EXPECT_LT(first, static_cast<std::size_t>(kJobs));
  EXPECT_TRUE(exists(backend, cursor));
  EXPECT_FALSE(exists(backend, done));

  // Counts the run above. The limit of 10 ends the loop if the done marker does not appear, and
  // the checks after it then fail.
  int runs = 1;
  while (!exists(backend, done) && runs < 10) {
    ASSERT_TRUE(redis_purge_completed_with_ttl(backend, std::nullopt).ok());
    ++runs;
  }
  EXPECT_GT(runs, 2);
  EXPECT_EQ(redis_raw(backend, {"GET", done}).text, "1");
  EXPECT_FALSE(exists(backend, cursor));
  // Equal to kJobs, so the job without a time-to-live was passed over and no other was missed
  // between batches.
  EXPECT_EQ(members(backend, expiry_key(backend)).size(), static_cast<std::size_t>(kJobs));
  EXPECT_EQ(redis_raw(backend, {"ZSCORE", expiry_key(backend), "j7"}).text, std::to_string(now + 3'600'000));

  // Done is done: a later run walks nothing.
  redis_raw(backend, {"DEL", expiry_key(backend)});
  ASSERT_TRUE(redis_purge_completed_with_ttl(backend, std::nullopt).ok());
  // The jobs are still archived, so a second walk would have filled the index again; its absence
  // shows that the marker was heeded.
  EXPECT_FALSE(exists(backend, expiry_key(backend)));

  // Without the marker the backfill resumes from the stored cursor. One that Redis cannot read has
  // to surface as an error from the purge, not as a silent restart.
  redis_raw(backend, {"DEL", done});
  redis_raw(backend, {"SET", cursor, "not-a-cursor"});
  auto refused = redis_purge_completed_with_ttl(backend, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Redis);
}

}  // namespace
}  // namespace drovek
