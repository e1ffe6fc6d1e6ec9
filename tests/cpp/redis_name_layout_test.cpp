// A store written before names were escaped in keys, written here by hand
// as that layout wrote it, opened by this one: its keys move to the keys
// their names have now, what cannot be read back to one name is left and
// named once, a later open costs one read, and processes opening it at
// once move every key once.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <map>

#include "core/storage/circuit_breaker_state.hpp"
#include "core/storage/job_json.hpp"
#include "core/storage/redis/job_claim.hpp"
#include "core/storage/redis/job_codec.hpp"
#include "core/storage/redis/job_store.hpp"
#include "core/storage/redis/locks.hpp"
#include "core/storage/redis/name_layout.hpp"
#include "core/storage/redis/periodic.hpp"
#include "core/storage/redis/replies.hpp"
#include "core/storage/redis/store_layout.hpp"
#include "core/storage/redis/subscriptions.hpp"
#include "core/storage/redis/topic_codec.hpp"
#include "core/time.hpp"
#include "support/log_capture.hpp"
#include "support/processes.hpp"
#include "support/redis_backend.hpp"
#include "support/redis_earlier_store.hpp"
#include "support/redis_job_indexes.hpp"
#include "support/redis_jobs.hpp"

namespace drovek {
namespace {

using testing::claim_ids;
using testing::key_dump;
using testing::key_exists;
using testing::layout_warnings;
using testing::OldStore;
using testing::redis_raw;
using testing::set_members;

// Every family whose key holds a caller's name, in the earlier layout: the
// records and indexes are found where the names put them now, each holding
// what it held, and the operations of this version read them: the pending
// job of "emails:high" is claimed (its namespace's job by its namespace),
// its unique key is held, the schedule "cleanup:daily" is due, the lock an
// earlier worker holds is respected. Keys of plain names, keys of another
// prefix and keys under this prefix of no family stay as they are.
TEST(RedisNameLayout, AStoreOfTheEarlierLayoutIsReadWhereItsNamesPutItNow) {
  DROVEK_OPEN_REDIS(backend);
  DROVEK_REQUIRE_REDIS(other);
  OldStore old(backend);
  const std::int64_t now = now_ms();
  const Job mail = old.pending("emails:high", "mail:send", now - 2'000, std::nullopt, "user:42",
                               std::make_pair("orders:eu", "audit|log"));
  const Job tenant = old.pending("emails:high", "mail:send", now - 1'000, "tenant:1");
  const Job sale = old.pending("50%off", "plain", now - 500);
  const Job plain = old.pending("default", "plain", now - 100);

  NewJob finished;
  finished.queue = "emails:high";
  finished.task_name = "mail:send";
  Job done = job_new(finished);
  done.status = JobStatus::Complete;
  done.completed_at = now - 5'000;
  old.run({"SET", "archived:" + done.id, job_to_json(done)});
  old.run({"SADD", "archived:status:2", done.id});
  old.run({"SADD", "archived:by_queue:emails:high", done.id});
  old.run({"ZADD", "archived:all", std::to_string(now - 5'000), done.id});
  old.run({"SET", "jobs:unique:periodic:cleanup:daily:1700000000000", done.id});
  old.run({"ZADD", "metrics:by_task:mail:send", std::to_string(now - 5'000), "m1"});

  PeriodicTaskRecord schedule;
  schedule.name = "cleanup:daily";
  schedule.task_name = "cleanup";
  schedule.cron_expr = "0 0 3 * * *";
  schedule.queue = "maintenance:low";
  schedule.next_run = now - 3'000;
  old.run({"SET", "periodic:cleanup:daily", redis::encode_periodic_entry(schedule)});
  old.run({"ZADD", "periodic:due", std::to_string(schedule.next_run), "cleanup:daily"});
  old.run({"HSET", "lock:drovek:retention", "lock_name", "drovek:retention", "owner_id", "host:1",
           "acquired_at", std::to_string(now), "expires_at", std::to_string(now + 60'000)});
  old.run({"PEXPIREAT", "lock:drovek:retention", std::to_string(now + 60'000)});
  CircuitBreakerState breaker;
  breaker.task_name = "mail:send";
  old.run({"SET", "cb:mail:send", circuit_breaker_state_to_json(breaker)});
  old.run({"SADD", "cb:all", "mail:send"});
  // A worker that stopped before the upgrade: its heartbeat is past the
  // liveness window.
  old.run({"HSET", "worker:host:1", "last_heartbeat", std::to_string(now - 60'000), "status", "active"});
  old.run({"SADD", "workers:all", "host:1"});
  old.run({"XADD", "topic:orders:eu", "*", "payload", "x"});
  old.run({"SADD", "topics:streams", "orders:eu"});
  old.subscription("orders:eu", "audit|log", "host:1");
  old.run({"HSET", "pmdeliv:orders:eu:audit|log", "1-0", "acked"});
  old.run({"SET", "pmfloor:orders:eu:audit|log", "1-0"});
  old.run({"ZADD", "wf:def:by_name:nightly:etl", "1", "def-1"});
  old.run({"HSET", "wf:node:run-1:load:db", "node_name", "load:db", "status", "pending"});
  old.run({"SET", "elsewhere:jobs:by_queue:a:b", "not a family of the store"});
  redis_raw(backend, {"SET", other.prefix() + "jobs:by_queue:a:b", "another store's"});

  // Where each key goes; those whose members name subscriptions are
  // looked at below.
  const std::vector<std::pair<std::string, std::string>> moved = {
      {"queue:emails:high:pending", "queue:emails%3Ahigh:pending"},
      {"jobs:by_queue:emails:high", "jobs:by_queue:emails%3Ahigh"},
      {"jobs:by_task:mail:send", "jobs:by_task:mail%3Asend"},
      {"queue:50%off:pending", "queue:50%25off:pending"},
      {"jobs:by_queue:50%off", "jobs:by_queue:50%25off"},
      {"jobs:unique:user:42", "jobs:unique:user%3A42"},
      {"jobs:unique:periodic:cleanup:daily:1700000000000", "jobs:unique:periodic%3Acleanup%3Adaily%3A1700000000000"},
      {"archived:by_queue:emails:high", "archived:by_queue:emails%3Ahigh"},
      {"metrics:by_task:mail:send", "metrics:by_task:mail%3Asend"},
      {"periodic:cleanup:daily", "periodic:cleanup%3Adaily"},
      {"lock:drovek:retention", "lock:drovek%3Aretention"},
      {"cb:mail:send", "cb:mail%3Asend"},
      {"worker:host:1", "worker:host%3A1"},
      {"topic:orders:eu", "topic:orders%3Aeu"},
      {"sub:orders:eu:audit|log", "sub:orders%3Aeu:audit%7Clog"},
      {"subs:by_topic:orders:eu", "subs:by_topic:orders%3Aeu"},
      {"pmdeliv:orders:eu:audit|log", "pmdeliv:orders%3Aeu:audit%7Clog"},
      {"pmfloor:orders:eu:audit|log", "pmfloor:orders%3Aeu:audit%7Clog"},
      {"sub:pending:orders:eu:audit|log", "sub:pending:orders%3Aeu:audit%7Clog"},
      {"wf:def:by_name:nightly:etl", "wf:def:by_name:nightly%3Aetl"},
      {"wf:node:run-1:load:db", "wf:node:run-1:load%3Adb"},
  };
  const std::vector<std::string> unchanged = {"queue:default:pending", "jobs:by_queue:default", "jobs:by_task:plain",
                                              "periodic:due", "cb:all", "workers:all", "subs:all",
                                              "elsewhere:jobs:by_queue:a:b"};
  std::map<std::string, std::string> before;
  for (const auto& [from, to] : moved) before[from] = key_dump(backend, from);
  for (const std::string& key : unchanged) before[key] = key_dump(backend, key);

  const testing::LogCapture capture;
  ASSERT_TRUE(capture.capturing());
  auto opened = redis_update_layout(backend);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();

  for (const auto& [from, to] : moved) {
    EXPECT_FALSE(key_exists(backend, from)) << from;
    if (from != "queue:emails:high:pending") {
      EXPECT_EQ(key_dump(backend, to), before[from]) << from << " -> " << to;
    }
  }
  for (const std::string& key : unchanged) {
    if (key != "subs:all") {
      EXPECT_EQ(key_dump(backend, key), before[key]) << key;
    }
  }
  EXPECT_EQ(redis_raw(backend, {"GET", other.prefix() + "jobs:by_queue:a:b"}).text, "another store's");
  EXPECT_EQ(set_members(backend, "subs:all"), std::vector<std::string>{"orders%3Aeu|audit%7Clog"});
  EXPECT_EQ(set_members(backend, "subs:by_owner:host%3A1"), std::vector<std::string>{"orders%3Aeu|audit%7Clog"});
  EXPECT_TRUE(layout_warnings(capture).empty()) << layout_warnings(capture).front();
  EXPECT_REDIS_JOB_INDEXES_HOLD(backend);

  EXPECT_EQ(claim_ids(backend, "emails:high", std::nullopt), std::vector<std::string>{mail.id});
  EXPECT_EQ(claim_ids(backend, "emails:high", "tenant:1"), std::vector<std::string>{tenant.id});
  EXPECT_EQ(claim_ids(backend, "50%off", std::nullopt), std::vector<std::string>{sale.id});
  EXPECT_EQ(claim_ids(backend, "default", std::nullopt), std::vector<std::string>{plain.id});
  NewJob again;
  again.queue = "emails:high";
  again.task_name = "mail:send";
  again.unique_key = "user:42";
  auto held = redis_enqueue_unique(backend, again);
  ASSERT_TRUE(held.ok()) << held.error().to_string();
  EXPECT_EQ(held->id, mail.id) << "the unique key is still held by its job";
  auto due = redis_due_periodic(backend, std::nullopt, now - 3'000, now);
  ASSERT_TRUE(due.ok()) << due.error().to_string();
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ(due->front().name, "cleanup:daily");
  EXPECT_FALSE(testing::redis_yes(redis_acquire_lock(backend, "drovek:retention", "host:2", 60'000)));
  EXPECT_GT(redis_raw(backend, {"PTTL", backend.prefix + "lock:drovek%3Aretention"}).integer, 0);
  auto subscriptions = redis_list_subscriptions_by_topic(backend, "orders:eu");
  ASSERT_TRUE(subscriptions.ok()) << subscriptions.error().to_string();
  ASSERT_EQ(subscriptions->size(), 1u);
  EXPECT_EQ(subscriptions->front().subscription_name, "audit|log");
  EXPECT_EQ(redis_raw(backend, {"GET", redis_names_escaped_key(backend)}).text, "1");
}

// Two subscriptions whose names, joined with ":", gave one key shared their
// record (the later one's overwrote it) and their lease state. The record
// goes to the subscription it names; the lease state and the member of the
// one without a record stay, named once in a warning, and no later open
// warns again.
TEST(RedisNameLayout, AKeyTwoSubscriptionsSharedIsLeftAndNamedOnce) {
  DROVEK_OPEN_REDIS(backend);
  OldStore old(backend);
  old.subscription("a", "b:c", std::nullopt);
  old.subscription("a:b", "c", std::nullopt);
  old.run({"HSET", "pmdeliv:a:b:c", "1-0", "acked"});
  const std::string lease = key_dump(backend, "pmdeliv:a:b:c");

  const testing::LogCapture capture;
  ASSERT_TRUE(capture.capturing());
  for (int open = 0; open < 2; ++open) {
    auto opened = redis_update_layout(backend);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  }

  EXPECT_TRUE(key_exists(backend, "sub:a%3Ab:c"));
  EXPECT_EQ(key_dump(backend, "pmdeliv:a:b:c"), lease);
  EXPECT_EQ(set_members(backend, "subs:all"), (std::vector<std::string>{"a%3Ab|c", "a|b:c"}));
  const auto said = layout_warnings(capture);
  ASSERT_EQ(said.size(), 1u);
  for (const std::string named : {"pmdeliv:a:b:c", "\"a\"/\"b:c\"", "\"a:b\"/\"c\"", "subs:all member \"a|b:c\""}) {
    EXPECT_NE(said.front().find(named), std::string::npos) << named << " in: " << said.front();
  }
}

// The commands another connection sends with the backend's prefix in them,
// while `body` runs: MONITOR, read until a marker sent after `body`.
int commands_naming(const RedisBackend& backend, const std::function<void()>& body) {
  const timeval timeout{5, 0};
  redisContext* watch =
      redisConnectWithTimeout(testing::RedisPrefix::host().c_str(), testing::RedisPrefix::port(), timeout);
  EXPECT_TRUE(watch != nullptr && watch->err == 0);
  freeReplyObject(redisCommand(watch, "MONITOR"));
  body();
  const std::string end = backend.prefix + "end of watch";
  redis_raw(backend, {"ECHO", end});
  int count = 0;
  for (;;) {
    void* reply = nullptr;
    if (redisGetReply(watch, &reply) != REDIS_OK) break;
    const std::string line(static_cast<redisReply*>(reply)->str, static_cast<redisReply*>(reply)->len);
    freeReplyObject(reply);
    if (line.find(end) != std::string::npos) break;
    if (line.find(backend.prefix) != std::string::npos) ++count;
  }
  redisFree(watch);
  return count;
}

// Once the store is marked, an open reads the marks and nothing else: a
// key of the earlier layout written afterwards is not looked for.
TEST(RedisNameLayout, ALaterOpenCostsOneReadAndMovesNothing) {
  DROVEK_OPEN_REDIS(backend);
  ASSERT_TRUE(redis_update_layout(backend).ok());
  OldStore(backend).run({"SET", "cb:mail:send", "{}"});
  const int commands = commands_naming(backend, [&] {
    auto opened = redis_update_layout(backend);
    EXPECT_TRUE(opened.ok()) << opened.error().to_string();
  });
  EXPECT_EQ(commands, 1);
  EXPECT_TRUE(key_exists(backend, "cb:mail:send"));
}

// Four processes open a store of the earlier layout at once: each job is
// in the pending set its queue and namespace put it in now, once, with the
// score it had, every one is claimed once, no key of the earlier layout is
// left but the one no name reads back, and one process names it.
TEST(RedisNameLayout, ProcessesOpeningAtOnceMoveEveryKeyOnce) {
  DROVEK_OPEN_REDIS(backend);
  OldStore old(backend);
  const std::int64_t now = now_ms();
  std::map<std::string, std::pair<std::string, std::optional<std::string>>> placed;
  for (int i = 0; i < 1'500; ++i) {
    const std::string queue = "q:" + std::to_string(i % 3);
    std::optional<std::string> namespace_ = i % 2 == 0 ? std::optional<std::string>("t:1") : std::nullopt;
    const Job job = old.pending(queue, "task:" + std::to_string(i % 5), now - 10'000 + i, namespace_);
    placed[job.id] = {queue, namespace_};
  }
  for (int i = 0; i < 50; ++i) {
    old.run({"HSET", "lock:l:" + std::to_string(i), "lock_name", "l:" + std::to_string(i), "owner_id", "w",
             "expires_at", std::to_string(now + 60'000)});
  }
  old.subscription("a", "b:c", std::nullopt);
  old.subscription("a:b", "c", std::nullopt);
  old.run({"SET", "pmfloor:a:b:c", "1-0"});

  testing::TempDir dir;
  const auto lines = testing::race_in_processes(dir, 4, [&](int, std::ofstream& out) {
    const testing::LogCapture capture;
    if (!capture.capturing()) return false;
    auto own = redis_connect_backend(testing::redis_url(), backend.prefix);
    if (!own.ok()) return false;
    const bool ok = redis_update_layout(*own).ok();
    out << "warnings " << layout_warnings(capture).size() << "\n";
    return ok;
  });
  int warnings_seen = 0;
  for (const auto& process : lines) {
    ASSERT_EQ(process.size(), 1u);
    warnings_seen += std::stoi(process[0].substr(9));
  }
  EXPECT_EQ(warnings_seen, 1);

  for (const auto& [id, place] : placed) {
    const std::string own = redis::queue_pending_key(backend, place.first, place.second);
    const std::string shared = redis::queue_pending_key(backend, place.first, std::nullopt);
    EXPECT_FALSE(redis_raw(backend, {"ZSCORE", own, id}).is_nil()) << id;
    if (place.second) {
      EXPECT_TRUE(redis_raw(backend, {"ZSCORE", shared, id}).is_nil()) << id;
    }
  }
  EXPECT_REDIS_JOB_INDEXES_HOLD(backend);
  std::size_t claimed = 0;
  for (const std::string queue : {"q:0", "q:1", "q:2"}) {
    for (const std::optional<std::string>& namespace_ : {std::optional<std::string>("t:1"), std::optional<std::string>()}) {
      auto batch = redis_claim_batch(backend, {queue}, now_ms(), namespace_, 2'000, {}, std::nullopt);
      ASSERT_TRUE(batch.ok()) << batch.error().to_string();
      for (const Job& job : *batch) {
        EXPECT_EQ(placed.at(job.id), std::make_pair(queue, namespace_)) << job.id;
        ++claimed;
      }
    }
  }
  EXPECT_EQ(claimed, placed.size());
  std::vector<std::string> old_keys = {"sub:a:b:c", "subs:by_topic:a:b"};
  for (int i = 0; i < 3; ++i) {
    old_keys.push_back("queue:q:" + std::to_string(i) + ":pending");
    old_keys.push_back("jobs:by_queue:q:" + std::to_string(i));
  }
  for (int i = 0; i < 5; ++i) old_keys.push_back("jobs:by_task:task:" + std::to_string(i));
  for (int i = 0; i < 50; ++i) old_keys.push_back("lock:l:" + std::to_string(i));
  for (const std::string& key : old_keys) EXPECT_FALSE(key_exists(backend, key)) << key;
  EXPECT_TRUE(key_exists(backend, "pmfloor:a:b:c"));
  EXPECT_FALSE(key_exists(backend, "pmfloor:a%3Ab:c"));
  EXPECT_FALSE(key_exists(backend, "pmfloor:a:b%3Ac"));
}

}  // namespace
}  // namespace drovek
