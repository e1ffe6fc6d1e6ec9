// Names in Redis keys: the escape, the scripts' copy of it on the server,
// names that would otherwise meet in one key, and the keys of plain names,
// which stay what they always were.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/storage/redis/connect.hpp"
#include "core/storage/redis/coordination.hpp"
#include "core/storage/redis/job_control.hpp"
#include "core/storage/redis/job_lua.hpp"
#include "core/storage/redis/job_reads.hpp"
#include "core/storage/redis/key_names.hpp"
#include "core/storage/redis/locks.hpp"
#include "core/storage/redis/periodic.hpp"
#include "core/storage/redis/script.hpp"
#include "core/storage/redis/subscriptions.hpp"
#include "support/redis_backend.hpp"
#include "support/redis_jobs.hpp"

namespace drovek {
namespace {

using testing::redis_raw;

// Names a caller may choose that are awkward for keys: separators, the
// escape itself, already escaped text, glob characters, fixed index names.
const std::vector<std::string> kAwkwardNames = {
    "default", "emails.send", "my-queue", "a_b", "a:b", "a%3Ab", "%", "%25", "%zz", "a|b", "|", ":", "",
    "all", "due", "expiry", "step[0]", "*?\\", "a b", "\xc3\xbc", "x:awaiting", "pending"};

TEST(RedisKeyNames, EscapeIsInjectiveAndKeepsPlainNames) {
  struct Case {
    std::string name;
    std::string level;
  };
  const Case cases[] = {
      {"default", "default"}, {"emails.send", "emails.send"}, {"my-queue", "my-queue"}, {"a_b", "a_b"},
      {"step[0]", "step[0]"}, {"a:b", "a%3Ab"},             {"a%3Ab", "a%253Ab"},   {"a|b", "a%7Cb"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redis::encode_name(c.name), c.level) << c.name;
  }
  std::set<std::string> levels;
  for (const std::string& name : kAwkwardNames) {
    const std::string level = redis::encode_name(name);
    EXPECT_EQ(level.find(':'), std::string::npos) << name;
    EXPECT_EQ(redis::decode_name(level), name) << name;
    levels.insert(level);
  }
  EXPECT_EQ(levels.size(), kAwkwardNames.size()) << "two names gave one level";

  // Where a family keeps fixed keys on its records' level, a name equal to
  // one is escaped further; elsewhere the same name stays as it is.
  EXPECT_EQ(redis::encode_record_name("cb", "all"), "%61ll");
  EXPECT_EQ(redis::encode_record_name("periodic", "due"), "%64ue");
  EXPECT_EQ(redis::encode_record_name("archived", "expiry"), "%65xpiry");
  EXPECT_EQ(redis::encode_record_name("dlq", "all"), "%61ll");
  EXPECT_EQ(redis::encode_record_name("cb", "due"), "due");
  EXPECT_EQ(redis::encode_record_name("periodic", "a:b"), "a%3Ab");
  EXPECT_EQ(redis::decode_name("%61ll"), "all");
  EXPECT_NE(redis::encode_record_name("cb", "%61ll"), redis::encode_record_name("cb", "all"));
}

// The scripts build keys on the server from names they are given or read;
// they must build the very keys the C++ side builds.
TEST(RedisKeyNames, ScriptsBuildTheKeysOfTheCppBuilders) {
  DROVEK_OPEN_REDIS(backend);
  static const redis::Script script = redis::job_script(R"lua(
local out = {}
for i = 2, #ARGV do
  local name = ARGV[i]
  out[#out + 1] = K('sub', name, name)
  for _, family in ipairs({'archived', 'cb', 'dlq', 'periodic', 'queue'}) do out[#out + 1] = R(family, name) end
end
return out
)lua");
  std::vector<std::string> args{backend.prefix};
  std::vector<std::string> expected;
  for (const std::string& name : kAwkwardNames) {
    args.push_back(name);
    expected.push_back(redis_key(backend, {"sub", name, name}));
    for (const char* family : {"archived", "cb", "dlq", "periodic", "queue"}) {
      expected.push_back(redis_record_key(backend, family, name));
    }
  }
  auto connection = redis_connection(backend);
  ASSERT_TRUE(connection.ok()) << connection.error().to_string();
  const auto reply = redis::run_script(**connection, script, {}, args);
  ASSERT_TRUE(reply.ok()) << reply.error().to_string();
  std::vector<std::string> built;
  for (const redis::Reply& key : reply->elements) built.push_back(key.text);
  EXPECT_EQ(built, expected);
}

// Pairs of names that joined into one key before their separators were
// escaped stay two records; every index keeps its type.
TEST(RedisKeyNames, NamesThatJoinAlikeStayApart) {
  DROVEK_OPEN_REDIS(backend);
  const std::vector<std::pair<std::string, std::string>> pairs = {{"a:b", "a%3Ab"}, {"x|y", "x%7Cy"}, {"all", "%61ll"}};
  for (const auto& [first, second] : pairs) {
    EXPECT_TRUE(testing::redis_yes(redis_acquire_lock(backend, first, "one", 60'000))) << first;
    EXPECT_TRUE(testing::redis_yes(redis_acquire_lock(backend, second, "two", 60'000))) << second;
    const auto info = redis_get_lock_info(backend, first);
    ASSERT_TRUE(info.ok() && info->has_value()) << first;
    EXPECT_EQ((*info)->owner_id, "one");

    for (const std::string& task : {first, second}) {
      CircuitBreakerState breaker;
      breaker.task_name = task;
      ASSERT_TRUE(redis_store_circuit_breaker(backend, breaker).ok()) << task;
    }
  }
  const auto breakers = redis_list_circuit_breakers(backend);
  ASSERT_TRUE(breakers.ok()) << breakers.error().to_string();
  EXPECT_EQ(breakers->size(), 2 * pairs.size());
  EXPECT_EQ(redis_raw(backend, {"TYPE", redis_key(backend, {"cb", "all"})}).text, "set");

  // A job id comes from the caller: one naming an index, or another job's
  // dependency sets, finds nothing, and cancels nothing.
  const Job first = testing::redis_store(backend, testing::redis_new_job());
  NewJob waiting = testing::redis_new_job();
  waiting.depends_on = {first.id};
  const Job second = testing::redis_store(backend, waiting);
  NewJob kept = testing::redis_new_job();
  kept.result_ttl_ms = 60'000;
  const Job cancelled = testing::redis_store(backend, kept);
  ASSERT_TRUE(testing::redis_yes(redis_cancel_job(backend, cancelled.id, std::nullopt)));
  for (const std::string& id : {std::string("all"), std::string("expiry"), first.id + ":dependents",
                                second.id + ":awaiting", second.id + ":depends_on"}) {
    const auto found = redis_get_job(backend, id, std::nullopt);
    ASSERT_TRUE(found.ok()) << id << ": " << found.error().to_string();
    EXPECT_FALSE(found->has_value()) << id;
    const auto cancel = redis_cancel_job(backend, id, std::nullopt);
    ASSERT_TRUE(cancel.ok()) << id << ": " << cancel.error().to_string();
    EXPECT_FALSE(*cancel) << id;
  }
  EXPECT_EQ(testing::redis_stored(backend, second.id).status, JobStatus::Pending);
  EXPECT_EQ(redis_raw(backend, {"ZCARD", redis_key(backend, {"archived", "all"})}).integer, 1);
}

// A store written by an earlier version opens: the keys of plain names are
// spelled exactly as they always were.
TEST(RedisKeyNames, PlainNamesKeepTheirKeys) {
  DROVEK_OPEN_REDIS(backend);
  const std::string& p = backend.prefix;
  const Job job = testing::redis_store(backend, testing::redis_new_job("emails.send"));
  ASSERT_TRUE(testing::redis_yes(redis_acquire_lock(backend, "a_b", "w-1", 60'000)));
  CircuitBreakerState breaker;
  breaker.task_name = "my-queue";
  ASSERT_TRUE(redis_store_circuit_breaker(backend, breaker).ok());
  ASSERT_TRUE(testing::redis_yes(redis_register_periodic(
      backend,
      {"nightly", "t", "@hourly", std::nullopt, std::nullopt, "q", true, std::nullopt, 1, std::nullopt, std::nullopt})));
  SubscriptionRecord subscription;
  subscription.topic = "orders";
  subscription.subscription_name = "mail";
  subscription.task_name = "t";
  subscription.queue = "default";
  ASSERT_TRUE(redis_register_subscription(backend, subscription).ok());

  for (const std::string& key : {p + "job:" + job.id, p + "jobs:by_queue:emails.send", p + "lock:a_b",
                                 p + "cb:my-queue", p + "periodic:nightly", p + "sub:orders:mail",
                                 p + "subs:by_topic:orders"}) {
    EXPECT_EQ(redis_raw(backend, {"EXISTS", key}).integer, 1) << key;
  }
  EXPECT_FALSE(redis_raw(backend, {"ZSCORE", p + "queue:emails.send:pending", job.id}).is_nil());
  EXPECT_EQ(redis_raw(backend, {"SISMEMBER", p + "subs:all", "orders|mail"}).integer, 1);
}

}  // namespace
}  // namespace drovek
