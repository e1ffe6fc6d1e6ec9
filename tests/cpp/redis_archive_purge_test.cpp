// The operator's purge of completed jobs on Redis, against the real server:
// what it takes with a job, and what it leaves.
#include <gtest/gtest.h>

#include "core/storage/redis/archive_sweeps.hpp"
#include "support/redis_archive_fixture.hpp"

namespace drovek {
namespace {

using testing::exists;
using testing::finished_job;
using testing::members;
using testing::put_archived;
using testing::redis_raw;
using Ids = std::vector<std::string>;

std::string all_key(const RedisBackend& backend) { return redis_key(backend, {"archived", "all"}); }
// Holds the jobs that have a time-to-live of their own, so old-done is the one that belongs here.
std::string expiry_key(const RedisBackend& backend) { return redis_key(backend, {"archived", "expiry"}); }

TEST(RedisArchivePurge, PurgeCompletedTakesOldCompleteJobsWithEverythingTheyHold) {
  DROVEK_OPEN_REDIS(backend);
  Job old_done = finished_job("old-done", JobStatus::Complete, 1'000);
  old_done.unique_key = "report";
  old_done.result_ttl_ms = 1'000'000;
  Job reused = finished_job("reused", JobStatus::Complete, 1'000);
  // This unique key will be held by another job, so the purge has to remove the job and leave the
  // key.
  reused.unique_key = "taken-over";
  for (const Job& job : {old_done, reused, finished_job("new-done", JobStatus::Complete, 3'000),
                         finished_job("old-dead", JobStatus::Dead, 1'000),
                         finished_job("old-cancelled", JobStatus::Cancelled, 1'000)}) {
    put_archived(backend, job);
  }
  redis_raw(backend, {"SET", redis::unique_key(backend, "report"), "old-done"});
  // A unique key stores the id of its holder. The purge may delete the key only while that id is
  // the purged job's own; otherwise it would release a claim that now belongs to someone-else.
  redis_raw(backend, {"SET", redis::unique_key(backend, "taken-over"), "someone-else"});
  redis_raw(backend, {"RPUSH", redis::job_errors_key(backend, "old-done"), "{}"});
  // old-done depends on "parent" and "child" depends on it.
  redis_raw(backend, {"SADD", redis::depends_on_key(backend, "old-done"), "parent"});
  // The sibling shows that the purge takes one member out of the parent's set and does not drop
  // the set. The child's set holds "parent" for the same reason.
  redis_raw(backend, {"SADD", redis::dependents_key(backend, "parent"), "old-done", "sibling"});
  redis_raw(backend, {"SADD", redis::dependents_key(backend, "old-done"), "child"});
  redis_raw(backend, {"SADD", redis::depends_on_key(backend, "child"), "old-done", "parent"});

  auto purged = redis_purge_completed(backend, 2'000);
  ASSERT_TRUE(purged.ok()) << purged.error().to_string();
  // old-done and reused, both completed at 1,000 and so before the cutoff of 2,000. new-done is
  // too recent at 3,000, and the dead and cancelled jobs are old enough but have the wrong status.
  EXPECT_EQ(*purged, 2u);
  // In order of id, not of completion time: new-done comes first although it finished last.
  const Ids left{"new-done", "old-cancelled", "old-dead"};
  EXPECT_EQ(members(backend, all_key(backend)), left);
  EXPECT_EQ(members(backend, redis::archived_status_set_key(backend, JobStatus::Complete)), Ids{"new-done"});
  EXPECT_EQ(members(backend, redis::archived_by_queue_key(backend, "default")), left);
  EXPECT_TRUE(members(backend, expiry_key(backend)).empty());
  for (const std::string& key : {redis::archived_key(backend, "old-done"), redis::unique_key(backend, "report"),
                                 redis::job_errors_key(backend, "old-done"),
                                 redis::depends_on_key(backend, "old-done"),
                                 redis::dependents_key(backend, "old-done")}) {
    EXPECT_FALSE(exists(backend, key)) << key;
  }
  EXPECT_EQ(redis_raw(backend, {"GET", redis::unique_key(backend, "taken-over")}).text, "someone-else");
  EXPECT_EQ(members(backend, redis::dependents_key(backend, "parent")), Ids{"sibling"});
  EXPECT_EQ(members(backend, redis::depends_on_key(backend, "child")), Ids{"parent"});

  // With the same cutoff nothing is left to take, so a repeated purge is harmless and reports 0.
  purged = redis_purge_completed(backend, 2'000);
  ASSERT_TRUE(purged.ok());
  EXPECT_EQ(*purged, 0u);
}

}  // namespace
}  // namespace drovek
