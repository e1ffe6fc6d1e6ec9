// A Redis claim beside thousands of pending records it cannot take (their
// payload keys or records gone, as an evicting server leaves them, or of
// another namespace, as a producer of an earlier version leaves them in a
// queue's set) costs each call a bounded step: no command of the server
// runs 100 ms, the good jobs among them are claimed as the claims go, and
// each bad one ends set aside (or, of another namespace, in its own set).
// A claim that stops at its bound announces the rest, and what a claim
// took out of its walk and left held, its process stopped before setting
// it aside, the next claim ends right.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/storage/redis/connect.hpp"
#include "core/storage/dispatch/coordination.hpp"
#include "core/storage/redis/dead_letter_store.hpp"
#include "core/storage/redis/job_claim.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/job_control.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "support/change_watch.hpp"
#include "support/claims.hpp"
#include "support/own_redis.hpp"
#include "support/redis_backend.hpp"
#include "support/redis_job_indexes.hpp"
#include "support/redis_jobs.hpp"

namespace drovek {
namespace {

using testing::changed;
using testing::redis_count;
using testing::redis_new_job;
using testing::redis_raw;
using testing::redis_raw_all;
using testing::redis_store;

// Enough that one command walking them all takes well over 100 ms.
constexpr int kCrowd = 20'000;
constexpr int kGood = 20;
constexpr int kSlowMicros = 100'000;

enum class Kind { PayloadGone, RecordGone, OtherNamespace };

struct Crowd {
  const char* name;
  Kind kind;
  // What the error of each one's dead letter says, when it gets one.
  const char* why;
};

const Crowd kCrowds[] = {
    {"payload keys gone", Kind::PayloadGone, "is gone, while the record says the job has 3 bytes of arguments"},
    {"records gone", Kind::RecordGone, "cannot be taken: it is gone"},
    {"records of another namespace", Kind::OtherNamespace, nullptr},
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// `kCrowd` pending jobs of queue "q", in blocks of kCrowd / kGood, each
// block just ahead of one of the good jobs, written with raw commands as
// the store's own writes leave a job, save what the crowd's kind lacks.
// Answers the good jobs' ids.
std::vector<std::string> fill(const RedisBackend& backend, Kind kind) {
  const int block = kCrowd / kGood;
  std::vector<std::string> good;
  for (int k = 0; k < kGood; ++k) {
    good.push_back(redis_store(backend, redis_new_job("q", 0, 1'000 + 2 * (k + 1) * block - 1)).id);
  }
  // The last good job lends its record to the crowd.
  const Job model = redis_store(backend, redis_new_job("q", 0, 1'000 + 2 * kCrowd + 1));
  good.push_back(model.id);
  const std::string record = redis_raw(backend, {"GET", redis::job_key(backend, model.id)}).text;

  std::vector<redis::Command> writes;
  for (int i = 0; i < kCrowd; ++i) {
    const std::string id = uuid_v7();
    std::string text = replaced(record, model.id, id);
    if (kind == Kind::OtherNamespace) {
      text = replaced(text, R"("namespace":null)", R"("namespace":"other")");
      writes.push_back({"SET", redis::payload_key(backend, id), "abc"});
      writes.push_back({"SADD", redis::namespace_count_key(backend, "other", "q", JobStatus::Pending), id});
      writes.push_back({"SADD", redis::namespace_queues_key(backend, "other"), "q"});
    }
    if (kind != Kind::RecordGone) {
      writes.push_back({"SET", redis::job_key(backend, id), text});
      writes.push_back({"SADD", redis::by_task_key(backend, "task"), id});
    }
    writes.push_back({"SADD", redis::status_set_key(backend, JobStatus::Pending), id});
    writes.push_back({"SADD", redis::by_queue_key(backend, "q"), id});
    writes.push_back({"ZADD", redis_key(backend, {"jobs", "all"}), std::to_string(-model.created_at), id});
    writes.push_back({"ZADD", redis::queue_pending_key(backend, "q", std::nullopt),
                      std::to_string(redis::pending_score(0, 1'000 + 2 * i)), id});
  }
  redis_raw_all(backend, writes);
  std::sort(good.begin(), good.end());
  return good;
}

// The commands the server logged as running kSlowMicros or more.
std::vector<std::string> slow_commands(const RedisBackend& backend) {
  std::vector<std::string> slow;
  for (const redis::Reply& entry : redis_raw(backend, {"SLOWLOG", "GET", "100"}).elements) {
    std::string line = std::to_string(entry.elements[2].integer) + " us:";
    for (const redis::Reply& word : entry.elements[3].elements) line += " " + word.text.substr(0, 40);
    slow.push_back(line);
  }
  return slow;
}

TEST(RedisClaimCrowd, EachClaimTakesABoundedStepAndTheGoodJobsComeAllAlong) {
  for (const Crowd& crowd : kCrowds) {
    SCOPED_TRACE(crowd.name);
    const testing::OwnRedisServer server(
        {"--slowlog-log-slower-than", std::to_string(kSlowMicros), "--slowlog-max-len", "100"});
    ASSERT_TRUE(server.running()) << "redis-server did not start";
    auto opened = redis_connect_backend(server.url(0), "drovek:");
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    const RedisBackend& backend = *opened;
    const std::vector<std::string> good = fill(backend, crowd.kind);
    redis_raw(backend, {"SLOWLOG", "RESET"});

    const std::string pending = redis::queue_pending_key(backend, "q", std::nullopt);
    const std::string held = redis::queue_held_key(backend, "q", std::nullopt);
    std::vector<std::string> claimed;
    std::int64_t ahead_of_the_first = -1;
    // A worker's batch: room for the good jobs of many blocks at once.
    for (int call = 0; call < kCrowd; ++call) {
      auto batch = redis_claim_batch(backend, {"q"}, now_ms(), std::nullopt, 32, {}, claim_by("w1"));
      ASSERT_TRUE(batch.ok()) << batch.error().to_string();
      for (const Job& job : *batch) claimed.push_back(job.id);
      if (ahead_of_the_first < 0 && !claimed.empty()) ahead_of_the_first = redis_count(backend, {"ZCARD", pending});
      if (redis_count(backend, {"ZCARD", pending}) == 0 && redis_count(backend, {"ZCARD", held}) == 0) break;
    }

    EXPECT_EQ(slow_commands(backend), std::vector<std::string>{});
    std::sort(claimed.begin(), claimed.end());
    EXPECT_EQ(claimed, good);
    // The good jobs came while most of the crowd was still ahead.
    EXPECT_GT(ahead_of_the_first, kCrowd / 2);
    EXPECT_EQ(redis_count(backend, {"ZCARD", held}), 0);
    const auto dead = redis_dead_letters(backend, 2 * kCrowd, 0, std::nullopt);
    ASSERT_TRUE(dead.ok()) << dead.error().to_string();
    if (crowd.kind == Kind::OtherNamespace) {
      EXPECT_TRUE(dead->empty());
      EXPECT_EQ(redis_count(backend, {"ZCARD", redis::queue_pending_key(backend, "q", "other")}), kCrowd);
      EXPECT_EQ(redis_count(backend, {"SCARD", redis::status_set_key(backend, JobStatus::Pending)}), kCrowd);
    } else {
      EXPECT_EQ(dead->size(), static_cast<std::size_t>(kCrowd));
      for (const DeadJobEntry& entry : *dead) {
        const std::string error = entry.error.value_or("");
        ASSERT_NE(error.find(redis::job_key(backend, entry.original_job_id)), std::string::npos) << error;
        ASSERT_NE(error.find(crowd.why), std::string::npos) << error;
        ASSERT_EQ(entry.queue, "q");
      }
      EXPECT_EQ(redis_count(backend, {"SCARD", redis::status_set_key(backend, JobStatus::Pending)}), 0);
      // Counted as they are listed.
      EXPECT_EQ(redis_count(backend, {"SCARD", redis::archived_status_set_key(backend, JobStatus::Dead)}), kCrowd);
    }
    EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
  }
}

// A claim that stops at its bound of records it cannot take announces work,
// so that an idle worker claims again at once rather than after its poll
// interval, until a claim meets the last of them; nothing else is heard.
TEST(RedisClaimCrowd, AClaimThatStopsShortOfTheRecordsItCannotTakeAnnouncesTheRest) {
  DROVEK_OPEN_REDIS(backend);
  std::vector<std::string> bad;
  for (int i = 0; i < 1'000; ++i) bad.push_back(redis_store(backend, redis_new_job("q", 0, 1'000 + i)).id);
  std::vector<redis::Command> gone;
  for (const std::string& id : bad) gone.push_back({"DEL", redis::payload_key(backend, id)});
  redis_raw_all(backend, gone);
  auto watch = storage_watch_changes(StorageBackend{backend});
  ASSERT_TRUE(watch.ok()) << watch.error().to_string();

  int calls = 0;
  do {
    auto batch = redis_claim_batch(backend, {"q"}, now_ms(), std::nullopt, 1, {}, claim_by("w1"));
    ASSERT_TRUE(batch.ok()) << batch.error().to_string();
    EXPECT_TRUE(batch->empty());
    ++calls;
  } while (changed(**watch, testing::kHeard) && calls < 1'000);
  EXPECT_GT(calls, 1);
  EXPECT_EQ(redis_count(backend, {"SCARD", redis::status_set_key(backend, JobStatus::Pending)}), 0);
  EXPECT_FALSE(changed(**watch, testing::kSilence));
}

// What a claim that took a bad record out of its walk leaves when its
// process stops before setting it aside: the id in the holding set, out of
// the pending set. Whatever became of the job meanwhile, the next claim
// ends it right.
struct Held {
  const char* name;
  // What became of the held job.
  void (*meanwhile)(const RedisBackend&, const std::string& id);
  // What its dead letter's error says; none when it gets none.
  const char* why;
  bool claimed;
};

const Held kHeld[] = {
    {"still unreadable", [](const RedisBackend&, const std::string&) {},
     "is gone, while the record says the job has 3 bytes of arguments", false},
    {"readable again",
     [](const RedisBackend& b, const std::string& id) { redis_raw(b, {"SET", redis::payload_key(b, id), "abc"}); },
     nullptr, true},
    {"cancelled",
     [](const RedisBackend& b, const std::string& id) {
       const auto cancelled = redis_cancel_job(b, id, std::nullopt);
       ASSERT_TRUE(cancelled.ok() && *cancelled);
     },
     nullptr, false},
};

TEST(RedisClaimCrowd, WhatAStoppedClaimLeftHeldIsEndedByTheNextClaim) {
  for (const Held& c : kHeld) {
    SCOPED_TRACE(c.name);
    DROVEK_OPEN_REDIS(backend);
    const std::string id = redis_store(backend, redis_new_job("q", 0, 1'000)).id;
    const std::string other = redis_store(backend, redis_new_job("q", 0, 1'001)).id;
    redis_raw(backend, {"DEL", redis::payload_key(backend, id)});
    const std::string pending = redis::queue_pending_key(backend, "q", std::nullopt);
    const std::string held = redis::queue_held_key(backend, "q", std::nullopt);
    redis_raw(backend, {"ZREM", pending, id});
    redis_raw(backend, {"ZADD", held, std::to_string(now_ms()), id});
    c.meanwhile(backend, id);

    auto batch = redis_claim_batch(backend, {"q"}, now_ms(), std::nullopt, 10, {}, claim_by("w1"));
    ASSERT_TRUE(batch.ok()) << batch.error().to_string();
    std::vector<std::string> ids;
    for (const Job& job : *batch) ids.push_back(job.id);
    EXPECT_EQ(ids, std::vector<std::string>{other});
    EXPECT_EQ(redis_count(backend, {"ZCARD", held}), 0);
    if (c.claimed) {
      batch = redis_claim_batch(backend, {"q"}, now_ms(), std::nullopt, 10, {}, claim_by("w1"));
      ASSERT_TRUE(batch.ok()) << batch.error().to_string();
      ASSERT_EQ(batch->size(), 1u);
      EXPECT_EQ(batch->front().id, id);
    }
    const auto dead = redis_dead_letters(backend, 10, 0, std::nullopt);
    ASSERT_TRUE(dead.ok()) << dead.error().to_string();
    if (c.why == nullptr) {
      EXPECT_TRUE(dead->empty());
    } else {
      ASSERT_EQ(dead->size(), 1u);
      EXPECT_EQ(dead->front().original_job_id, id);
      const std::string error = dead->front().error.value_or("");
      EXPECT_NE(error.find(redis::job_key(backend, id)), std::string::npos) << error;
      EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
    EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
  }
}

}  // namespace
}  // namespace drovek
