// The Redis change watch: what tells an idle worker that a job became
// claimable, whoever wrote it, and a subscription that outlives its
// connection being killed.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "core/storage/dispatch/coordination.hpp"
#include "core/storage/dispatch/outcomes.hpp"
#include "support/change_watch.hpp"
#include "support/redis_backend.hpp"
#include "support/redis_jobs.hpp"

namespace drovek {
namespace {

using testing::redis_claim;
using testing::redis_new_job;
using testing::redis_store;

using testing::changed;
using testing::kHeard;
using testing::kSilence;

std::set<std::string> pubsub_client_ids(const RedisBackend& backend) {
  std::set<std::string> ids;
  const std::string list = testing::redis_raw(backend, {"CLIENT", "LIST", "TYPE", "pubsub"}).text;
  for (std::size_t at = list.find("id="); at != std::string::npos; at = list.find("id=", at + 1)) {
    if (at == 0 || list[at - 1] == '\n') ids.insert(list.substr(at + 3, list.find(' ', at) - at - 3));
  }
  return ids;
}

TEST(RedisChangeWatch, HearsOfEachJobThatBecomesClaimableAndOfNothingElse) {
  DROVEK_OPEN_REDIS(redis);
  auto watch = storage_watch_changes(StorageBackend{redis});
  ASSERT_TRUE(watch.ok()) << watch.error().to_string();
  EXPECT_FALSE(changed(**watch, kSilence));

  // Another process's backend on the same store.
  auto elsewhere = redis_connect_backend(testing::redis_url(), redis.prefix);
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.error().to_string();
  const Job parent = redis_store(*elsewhere, redis_new_job());
  EXPECT_TRUE(changed(**watch, kHeard));
  EXPECT_FALSE(changed(**watch, kSilence));

  // Waiting on its parent, the child gives nobody anything to claim; nor
  // does a claim.
  NewJob child_request = redis_new_job();
  child_request.depends_on = {parent.id};
  const Job child = redis_store(redis, std::move(child_request));
  ASSERT_TRUE(redis_claim(redis).has_value());
  EXPECT_FALSE(changed(**watch, kSilence));

  // The parent completing releases the child.
  ASSERT_TRUE(storage_complete_jobs(StorageBackend{redis}, {{parent.id, "task", std::nullopt, 0}}, std::nullopt).ok());
  EXPECT_TRUE(changed(**watch, kHeard));

  // A claimed job put back to Pending is claimable again.
  const auto claimed = redis_claim(redis);
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->id, child.id);
  EXPECT_FALSE(changed(**watch, kSilence));
  auto requeued = storage_requeue_job(StorageBackend{redis}, child.id, 1'000);
  ASSERT_TRUE(requeued.ok() && *requeued);
  EXPECT_TRUE(changed(**watch, kHeard));
  EXPECT_FALSE(changed(**watch, kSilence));
}

TEST(RedisChangeWatch, SubscribesAgainAfterItsConnectionIsKilled) {
  DROVEK_OPEN_REDIS(redis);
  const std::set<std::string> before = pubsub_client_ids(redis);
  auto watch = storage_watch_changes(StorageBackend{redis});
  ASSERT_TRUE(watch.ok()) << watch.error().to_string();
  std::set<std::string> ours;
  for (const std::string& id : pubsub_client_ids(redis)) {
    if (!before.contains(id)) ours.insert(id);
  }
  ASSERT_EQ(ours.size(), 1u);
  testing::redis_raw(redis, {"CLIENT", "KILL", "ID", *ours.begin()});

  // The loss is noticed at the next wait; what was published meanwhile is
  // unknown, so the next answer is a change.
  auto lost = (*watch)->wait_for_change(kSilence);
  EXPECT_FALSE(lost.ok());
  EXPECT_TRUE(changed(**watch, kSilence));
  EXPECT_FALSE(changed(**watch, kSilence));
  redis_store(redis, redis_new_job());
  EXPECT_TRUE(changed(**watch, kHeard));
}

}  // namespace
}  // namespace drovek
