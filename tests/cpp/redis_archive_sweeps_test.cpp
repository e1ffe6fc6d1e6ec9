// The operator's sweeps of finished jobs on Redis, against the real server:
// archiving finished jobs left among the active keys, and purging old
// completed jobs with what they hold, also after the job road archived them.
#include <gtest/gtest.h>

#include "core/storage/redis/archive_sweeps.hpp"
#include "core/storage/redis/archived_listings.hpp"
#include "core/storage/redis/job_batch.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/job_outcomes.hpp"
#include "core/time.hpp"
#include "support/redis_archive_fixture.hpp"
#include "support/redis_backend.hpp"
#include "support/redis_job_indexes.hpp"
#include "support/redis_jobs.hpp"

namespace drovek {
namespace {

using testing::exists;
using testing::finished_job;
using testing::members;
using testing::put_active;
using testing::put_archived;
using testing::redis_raw;
using Ids = std::vector<std::string>;

// Sorted set scored by completion time: a job completed at 1500 is expected here with score 1500.
std::string all_key(const RedisBackend& backend) { return redis_key(backend, {"archived", "all"}); }
// Sorted set scored by the moment a result expires, completion time plus result_ttl_ms: 1000 + 500
// gives the 1500 expected of job done below.
std::string expiry_key(const RedisBackend& backend) { return redis_key(backend, {"archived", "expiry"}); }

// Uses EXPECT rather than ASSERT because a gtest ASSERT can only return from a void function. A
// failed listing therefore marks the test failed and yields an empty list.
Ids ids_of_archive(const RedisBackend& backend) {
  auto listed = redis_list_archived(backend, 100, 0, std::nullopt);
  EXPECT_TRUE(listed.ok()) << listed.error().to_string();
  return listed.ok() ? testing::ids_of(*listed) : Ids{};
}

// The cutoff is 2000, so age and status each have to spare someone: new-done is Complete but
// finished at 3000, while old-dead and old-cancelled finished at 1000 but are not Complete.
TEST(RedisArchiveSweeps, PurgeCompletedTakesOldCompleteJobsWithEverythingTheyHold) {
  DROVEK_OPEN_REDIS(backend);
  Job old_done = finished_job("old-done", JobStatus::Complete, 1'000);
  old_done.unique_key = "report";
  old_done.result_ttl_ms = 1'000'000;
  // Same age and status as old-done, so it is purged too; it differs in that its unique key now
  // belongs to another job.
  Job reused = finished_job("reused", JobStatus::Complete, 1'000);
  reused.unique_key = "taken-over";
  for (const Job& job : {old_done, reused, finished_job("new-done", JobStatus::Complete, 3'000),
                         finished_job("old-dead", JobStatus::Dead, 1'000),
                         finished_job("old-cancelled", JobStatus::Cancelled, 1'000)}) {
    put_archived(backend, job);
  }
  redis_raw(backend, {"SET", redis::unique_key(backend, "report"), "old-done"});
  // The lock's value is the id of its holder. Here it names a job other than reused, so the purge
  // has to compare the holder before it deletes the lock.
  redis_raw(backend, {"SET", redis::unique_key(backend, "taken-over"), "someone-else"});
  redis_raw(backend, {"RPUSH", redis::job_errors_key(backend, "old-done"), "{}"});
  // old-done depends on "parent" and "child" depends on it.
  redis_raw(backend, {"SADD", redis::depends_on_key(backend, "old-done"), "parent"});
  // A dependency is stored from both ends, and each end may list other jobs. The sibling here, and
  // parent in the child's set below, show whether the purge takes out one member or drops the
  // whole set.
  redis_raw(backend, {"SADD", redis::dependents_key(backend, "parent"), "old-done", "sibling"});
  redis_raw(backend, {"SADD", redis::dependents_key(backend, "old-done"), "child"});
  redis_raw(backend, {"SADD", redis::depends_on_key(backend, "child"), "old-done", "parent"});

  // Takes old-done and reused, both completed at 1000, before the cutoff of 2000.
  auto purged = redis_purge_completed(backend, 2'000);
  ASSERT_TRUE(purged.ok()) << purged.error().to_string();
  EXPECT_EQ(*purged, 2u);
  // Listed by name, not by score: by completion time new-done, at 3000, would come last.
  const Ids left{"new-done", "old-cancelled", "old-dead"};
  EXPECT_EQ(members(backend, all_key(backend)), left);
  EXPECT_EQ(members(backend, redis::archived_status_set_key(backend, JobStatus::Complete)), Ids{"new-done"});
  EXPECT_EQ(members(backend, redis::archived_by_queue_key(backend, "default")), left);
  // Only old-done was given a result_ttl_ms, so no expiry entry may outlive it.
  EXPECT_TRUE(members(backend, expiry_key(backend)).empty());
  // Keys that belong to old-done alone must be gone entirely, including the lock it still held.
  for (const std::string& key : {redis::archived_key(backend, "old-done"), redis::unique_key(backend, "report"),
                                 redis::job_errors_key(backend, "old-done"),
                                 redis::depends_on_key(backend, "old-done"),
                                 redis::dependents_key(backend, "old-done")}) {
    EXPECT_FALSE(exists(backend, key)) << key;
  }
  EXPECT_EQ(redis_raw(backend, {"GET", redis::unique_key(backend, "taken-over")}).text, "someone-else");
  // Sets owned by surviving jobs stay and lose just the purged id; otherwise parent would go on
  // naming a dependent that no longer exists.
  EXPECT_EQ(members(backend, redis::dependents_key(backend, "parent")), Ids{"sibling"});
  EXPECT_EQ(members(backend, redis::depends_on_key(backend, "child")), Ids{"parent"});

  // A repeated purge finds nothing left to count, and the indexes must still agree with the
  // records afterwards.
  purged = redis_purge_completed(backend, 2'000);
  ASSERT_TRUE(purged.ok());
  EXPECT_EQ(*purged, 0u);
  EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
}

TEST(RedisArchiveSweeps, FinishedJobsLeftAmongTheActiveKeysMoveToTheArchiveAsTheyStand) {
  DROVEK_OPEN_REDIS(backend);
  // Finished, but without a completion time there is nothing to compare with the cutoff, so the
  // sweep has to leave it where it is.
  Job undated = finished_job("undated", JobStatus::Complete, std::nullopt);
  undated.completed_at.reset();
  Job running = finished_job("running", JobStatus::Running, std::nullopt);
  running.completed_at.reset();
  Job kept_ttl = finished_job("done", JobStatus::Complete, 1'000);
  // A TTL shorter than the job's age at the cutoff: it expires at 1500, before 2000, yet the sweep
  // must still archive the job rather than drop it.
  kept_ttl.result_ttl_ms = 500;
  for (const Job& job : {kept_ttl, finished_job("dead", JobStatus::Dead, 1'500),
                         finished_job("late", JobStatus::Cancelled, 3'000), undated, running}) {
    put_active(backend, job);
  }
  // Of the five, only done (1000) and dead (1500) are both finished and older than 2000. late
  // finished at 3000, undated has no time and running has not finished.
  auto moved = redis_archive_old_jobs(backend, 2'000);
  ASSERT_TRUE(moved.ok()) << moved.error().to_string();
  EXPECT_EQ(*moved, 2u);
  EXPECT_EQ(members(backend, all_key(backend)), (Ids{"dead", "done"}));
  EXPECT_EQ(redis_raw(backend, {"ZSCORE", all_key(backend), "dead"}).text, "1500");
  EXPECT_EQ(redis_raw(backend, {"ZSCORE", expiry_key(backend), "done"}).text, "1500");
  EXPECT_EQ(members(backend, redis_key(backend, {"jobs", "all"})), (Ids{"late", "running", "undated"}));
  // The active record has to go as well, since a job left under both keys would be found twice.
  EXPECT_FALSE(exists(backend, redis::job_key(backend, "done")));
  auto listed = redis_list_archived(backend, 10, 0, std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  // Guards the back() below, which is undefined on an empty list. The newest completion comes
  // first, so dead (1500) precedes done (1000) and back() is done.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->back(), redis::listed(kept_ttl));  // the record as it stood

  // The jobs left behind stay ineligible under the same cutoff, so a second sweep moves none.
  moved = redis_archive_old_jobs(backend, 2'000);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(*moved, 0u);
}

// Builds the archive through store, claim and complete instead of writing keys directly, so the
// purge meets the indexes as those operations leave them.
TEST(RedisArchiveSweeps, JobsTheRoadArchivedArePurgedWithoutLeavingAnIndexBehind) {
  DROVEK_OPEN_REDIS(backend);
  NewJob parent_request = testing::redis_new_job();
  parent_request.unique_key = "nightly";
  const Job parent = testing::redis_store(backend, parent_request);
  NewJob child_request = testing::redis_new_job();
  child_request.depends_on = {parent.id};
  const Job child = testing::redis_store(backend, child_request);
  // Only the parent can be claimed here, because the child waits on it.
  ASSERT_TRUE(testing::redis_claim(backend).has_value());
  ASSERT_TRUE(redis_complete_jobs(backend, {JobSuccess{parent.id, "task", Bytes{9}, 1}}, std::nullopt).ok());
  // Completing the parent released the child, which is now the one claimable job.
  auto claimed = testing::redis_claim(backend);
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->id, child.id);
  ASSERT_TRUE(redis_complete_jobs(backend, {JobSuccess{child.id, "task", std::nullopt, 1}}, std::nullopt).ok());
  // Completion alone archived both jobs, with no sweep run; the child finished last and so is
  // listed first.
  EXPECT_EQ(ids_of_archive(backend), (Ids{child.id, parent.id}));

  // Both jobs completed moments ago, so the cutoff is set a second ahead to make them count as
  // old.
  auto purged = redis_purge_completed(backend, now_ms() + 1'000);
  ASSERT_TRUE(purged.ok()) << purged.error().to_string();
  EXPECT_EQ(*purged, 2u);
  EXPECT_TRUE(ids_of_archive(backend).empty());
  EXPECT_FALSE(exists(backend, redis::unique_key(backend, "nightly")));
  // The parent and child name each other and go in the same purge, so neither end of their
  // dependency may survive the other.
  EXPECT_FALSE(exists(backend, redis::dependents_key(backend, parent.id)));
  EXPECT_FALSE(exists(backend, redis::depends_on_key(backend, child.id)));
  EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
}

}  // namespace
}  // namespace drovek
