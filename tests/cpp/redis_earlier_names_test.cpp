// A store of the earlier layout (names in keys as they stood) whose names
// read like escaped ones, and what stops its move: every key of such a
// store is of that layout, so "a%3Ab" is the queue "a%3Ab" and moves, a
// move cut off half way resumes without moving a key twice, and a store an
// earlier version's worker still works is not opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/storage/job_listing.hpp"
#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/job_listings.hpp"
#include "core/storage/redis/job_stats.hpp"
#include "core/storage/redis/key_moves.hpp"
#include "core/storage/redis/key_names.hpp"
#include "core/storage/redis/layout_plan.hpp"
#include "core/storage/redis/layout_survey.hpp"
#include "core/storage/redis/name_layout.hpp"
#include "core/storage/redis/store_layout.hpp"
#include "core/storage/redis/subscriptions.hpp"
#include "core/time.hpp"
#include "support/log_capture.hpp"
#include "support/redis_backend.hpp"
#include "support/redis_earlier_store.hpp"
#include "support/redis_job_indexes.hpp"

namespace drovek {
namespace {

using testing::claim_ids;
using testing::key_exists;
using testing::layout_warnings;
using testing::OldStore;
using testing::redis_raw;
using testing::set_members;

std::vector<std::string> sorted_ids(const std::vector<Job>& jobs) {
  std::vector<std::string> ids;
  for (const Job& job : jobs) ids.push_back(job.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Every key under the backend's prefix, with its content.
std::map<std::string, std::string> every_key(const RedisBackend& backend) {
  std::map<std::string, std::string> keys;
  for (const std::string& key : testing::redis_scan(backend, backend.prefix + "*")) {
    keys[key] = redis_raw(backend, {"DUMP", key}).text;
  }
  return keys;
}

// The queue "a%3Ab" (and a namespace and a topic of that name) beside the
// queue "a:b", whose key is now what "a%3Ab"'s was, and "a%253Ab", whose
// key is now what "a%3Ab"'s will be: each job is claimed, listed and
// counted under its own queue and namespace, and the subscription under
// its own topic.
TEST(RedisEarlierNames, NamesThatReadAsEscapedOnesMoveWithTheRest) {
  DROVEK_OPEN_REDIS(backend);
  OldStore old(backend);
  const std::int64_t now = now_ms();
  std::map<std::pair<std::string, std::optional<std::string>>, std::vector<std::string>> placed;
  int n = 0;
  const auto place = [&](const std::string& queue, const std::optional<std::string>& namespace_, int count,
                         const std::optional<std::pair<std::string, std::string>>& delivery = std::nullopt) {
    for (int i = 0; i < count; ++i) {
      placed[{queue, namespace_}].push_back(
          old.pending(queue, "t%3Ax", now - 10'000 + n++, namespace_, std::nullopt, delivery).id);
    }
  };
  place("a%3Ab", std::nullopt, 3);
  place("a%3Ab", "a%3Ab", 2);
  place("a:b", std::nullopt, 2);
  place("a:b", "a:b", 1);
  place("a%253Ab", std::nullopt, 1);
  place("deliveries", std::nullopt, 2, std::make_pair("a%3Ab", "s"));
  old.subscription("a%3Ab", "s", "w%3A1");
  old.subscription("a:b", "s", std::nullopt);
  old.run({"XADD", "topic:a%3Ab", "*", "payload", "x"});
  old.run({"SET", "pmfloor:a%3Ab:s", "1-0"});

  const testing::LogCapture capture;
  ASSERT_TRUE(capture.capturing());
  auto opened = redis_update_layout(backend);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  EXPECT_EQ(layout_warnings(capture), std::vector<std::string>{});

  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"jobs:by_queue:a%3Ab", "jobs:by_queue:a%253Ab"},
           {"jobs:by_queue:a%253Ab", "jobs:by_queue:a%25253Ab"},
           {"jobs:by_task:t%3Ax", "jobs:by_task:t%253Ax"},
           {"topic:a%3Ab", "topic:a%253Ab"},
           {"subs:by_topic:a%3Ab", "subs:by_topic:a%253Ab"},
           {"subs:by_owner:w%3A1", "subs:by_owner:w%253A1"},
           {"sub:a%3Ab:s", "sub:a%253Ab:s"},
           {"sub:pending:a%3Ab:s", "sub:pending:a%253Ab:s"},
           {"pmfloor:a%3Ab:s", "pmfloor:a%253Ab:s"},
       }) {
    EXPECT_TRUE(key_exists(backend, to)) << from << " -> " << to;
  }
  EXPECT_EQ(set_members(backend, "jobs:by_queue:a%3Ab"), sorted({placed[{"a:b", std::nullopt}][0],
                                                                 placed[{"a:b", std::nullopt}][1],
                                                                 placed[{"a:b", "a:b"}][0]}));
  EXPECT_EQ(set_members(backend, "subs:all"), (std::vector<std::string>{"a%253Ab|s", "a%3Ab|s"}));
  EXPECT_EQ(set_members(backend, "subs:by_owner:w%253A1"), std::vector<std::string>{"a%253Ab|s"});
  EXPECT_REDIS_JOB_INDEXES_HOLD(backend);

  for (const std::string queue : {"a%3Ab", "a:b", "a%253Ab"}) {
    std::vector<std::string> all;
    for (const auto& [where, ids] : placed) {
      if (where.first == queue) all.insert(all.end(), ids.begin(), ids.end());
    }
    auto stats = redis_stats_by_queue(backend, queue, std::nullopt);
    ASSERT_TRUE(stats.ok()) << stats.error().to_string();
    EXPECT_EQ(stats->pending, static_cast<std::int64_t>(all.size())) << queue;
    JobFilter filter;
    filter.queue = queue;
    auto listed = redis_list_jobs_filtered(backend, filter, 100, 0);
    ASSERT_TRUE(listed.ok()) << listed.error().to_string();
    EXPECT_EQ(sorted_ids(*listed), sorted(all)) << queue;
  }
  auto topic = redis_list_subscriptions_by_topic(backend, "a%3Ab");
  ASSERT_TRUE(topic.ok()) << topic.error().to_string();
  ASSERT_EQ(topic->size(), 1u);
  EXPECT_EQ(topic->front().owner_worker_id, "w%3A1");
  for (const auto& [where, ids] : placed) {
    EXPECT_EQ(claim_ids(backend, where.first, where.second), sorted(ids))
        << where.first << " " << where.second.value_or("-");
  }
}

// An earlier version's worker beating within the liveness window: the open
// is refused with an error naming it (and not the worker long gone), and no
// key changes; once its heartbeat is stale the store opens and moves.
TEST(RedisEarlierNames, AStoreAnEarlierWorkerStillWorksIsNotOpened) {
  DROVEK_OPEN_REDIS(backend);
  OldStore old(backend);
  const std::int64_t now = now_ms();
  const Job job = old.pending("a:b", "t", now - 1'000);
  for (const auto& [id, beat] : {std::make_pair("host:7", now - 1'000), std::make_pair("host:8", now - 45'000)}) {
    old.run({"HSET", "worker:" + std::string(id), "last_heartbeat", std::to_string(beat), "status", "active"});
    old.run({"SADD", "workers:all", id});
  }
  const auto before = every_key(backend);

  for (int open = 0; open < 2; ++open) {
    auto refused = redis_update_layout(backend);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Config);
    const std::string said = refused.error().to_string();
    EXPECT_NE(said.find("\"host:7\""), std::string::npos) << said;
    EXPECT_NE(said.find("stop it"), std::string::npos) << said;
    EXPECT_EQ(said.find("host:8"), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), std::string::npos) << said;
    EXPECT_EQ(every_key(backend), before);
  }

  old.run({"HSET", "worker:host:7", "last_heartbeat", std::to_string(now - 31'000)});
  auto opened = redis_update_layout(backend);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  EXPECT_TRUE(key_exists(backend, "worker:host%3A7"));
  EXPECT_FALSE(key_exists(backend, "worker:host:7"));
  EXPECT_EQ(claim_ids(backend, "a:b", std::nullopt), std::vector<std::string>{job.id});
}

// A move cut off after its first batch of steps, by a process that died
// holding the lease: the next open waits for the lease to lapse and makes
// the steps left, so that each key moves once. The queues "a:b", "a%3Ab" and
// "a%253Ab" are a chain (each one's new key is the next one's old key): any
// step made twice or out of order would move one of them onto another's.
TEST(RedisEarlierNames, AMoveCutOffHalfWayResumesAndMovesEachKeyOnce) {
  DROVEK_OPEN_REDIS(backend);
  OldStore old(backend);
  const std::int64_t now = now_ms();
  std::map<std::string, std::string> jobs;
  for (const std::string queue : {"a:b", "a%3Ab", "a%253Ab"}) jobs[queue] = old.pending(queue, "t", now - 1'000).id;
  constexpr int kLocks = 450;
  for (int i = 0; i < kLocks; ++i) {
    old.run({"HSET", "lock:l:" + std::to_string(i), "lock_name", "l:" + std::to_string(i), "owner_id", "w",
             "expires_at", std::to_string(now + 60'000)});
  }
  old.subscription("a%3Ab", "s", std::nullopt);
  old.subscription("a:b", "s", std::nullopt);

  const redis::LayoutKeys keys = redis::layout_keys(backend);
  {
    auto connection = redis_connection(backend);
    ASSERT_TRUE(connection.ok()) << connection.error().to_string();
    redis_raw(backend, {"SET", redis_key(backend, {"layout", "moving"}), "a process that died", "PX", "300"});
    auto survey = redis::survey_layout(**connection, backend, [] { return Status{}; });
    ASSERT_TRUE(survey.ok()) << survey.error().to_string();
    ASSERT_TRUE(redis::install_plan(**connection, keys, survey->steps, survey->left, "cut-off").ok());
    ASSERT_TRUE(redis::run_layout_steps(**connection, backend, keys, survey->steps, 0).ok());
    auto made = redis::plan_position(**connection, keys);
    ASSERT_TRUE(made.ok() && made->has_value());
    ASSERT_GT(**made, 0u);
    ASSERT_LT(**made, survey->steps.size()) << "the move is to be cut off half way";
  }

  const testing::LogCapture capture;
  ASSERT_TRUE(capture.capturing());
  auto opened = redis_update_layout(backend);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  EXPECT_EQ(layout_warnings(capture), std::vector<std::string>{});

  for (int i = 0; i < kLocks; ++i) {
    const std::string lock = "lock:l%3A" + std::to_string(i);
    EXPECT_TRUE(key_exists(backend, lock)) << lock;
    EXPECT_FALSE(key_exists(backend, "lock:l%253A" + std::to_string(i))) << lock << " moved twice";
  }
  EXPECT_EQ(testing::redis_scan(backend, backend.prefix + "lock:l:*"), std::vector<std::string>{});
  EXPECT_EQ(set_members(backend, "subs:all"), (std::vector<std::string>{"a%253Ab|s", "a%3Ab|s"}));
  EXPECT_EQ(set_members(backend, "subs:by_topic:a%3Ab"), std::vector<std::string>{"s"});
  EXPECT_EQ(set_members(backend, "subs:by_topic:a%253Ab"), std::vector<std::string>{"s"});
  EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
  for (const auto& [queue, id] : jobs) {
    EXPECT_EQ(set_members(backend, "jobs:by_queue:" + redis::encode_name(queue)), std::vector<std::string>{id});
    EXPECT_EQ(claim_ids(backend, queue, std::nullopt), std::vector<std::string>{id}) << queue;
  }
  for (const std::string& kept : {keys.plan, keys.position, keys.left}) {
    EXPECT_EQ(redis_raw(backend, {"EXISTS", kept}).integer, 0) << kept;
  }
  EXPECT_EQ(redis_raw(backend, {"GET", keys.done}).text, "1");
}

}  // namespace
}  // namespace drovek
