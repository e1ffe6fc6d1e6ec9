// Periodic schedules on Redis: a schedule named like the due index lives
// beside it, racing schedulers advance one due run once, each namespace's
// schedules sit in a due index of their own, a record written before
// schedules recorded their namespace belongs to no namespace known until a
// registration takes it, and one the version before wrote to the namespace
// it names, none included.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/redis/periodic.hpp"
#include "support/redis_backend.hpp"
#include "support/redis_jobs.hpp"

namespace drovek {
namespace {

PeriodicTaskRecord schedule(std::string name, std::int64_t next_run,
                            std::optional<std::string> namespace_ = std::nullopt) {
  return {std::move(name), "t",      "@hourly",     std::nullopt, std::nullopt, "q", true, std::nullopt, next_run,
          std::nullopt,    namespace_};
}

std::vector<std::string> names_of(const Result<std::vector<PeriodicTaskRecord>>& tasks) {
  EXPECT_TRUE(tasks.ok()) << tasks.error().to_string();
  std::vector<std::string> names;
  if (!tasks.ok()) return names;
  for (const PeriodicTaskRecord& task : *tasks) names.push_back(task.name);
  std::sort(names.begin(), names.end());
  return names;
}

// The due index keeps its type and its other members whatever a schedule
// is called.
TEST(RedisPeriodic, AScheduleNamedLikeTheDueIndexLivesBesideIt) {
  DROVEK_OPEN_REDIS(backend);
  for (const char* name : {"due", "a:b", "nightly"}) {
    ASSERT_TRUE(testing::redis_yes(redis_register_periodic(backend, schedule(name, 1))));
  }
  const auto due = redis_due_periodic(backend, std::nullopt, 1, 1);
  ASSERT_TRUE(due.ok()) << due.error().to_string();
  std::vector<std::string> names;
  for (const PeriodicTaskRecord& task : *due) names.push_back(task.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a:b", "due", "nightly"}));

  const auto deleted = redis_delete_periodic(backend, "due", std::nullopt);
  ASSERT_TRUE(deleted.ok() && *deleted);
  const auto again = redis_delete_periodic(backend, "due", std::nullopt);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(testing::redis_raw(backend, {"TYPE", redis_key(backend, {"periodic", "no_namespace", "due"})}).text,
            "zset");
  EXPECT_EQ(names_of(redis_list_periodic(backend, std::nullopt)), (std::vector<std::string>{"a:b", "nightly"}));
  const auto still_due = redis_due_periodic(backend, std::nullopt, 1, 1);
  ASSERT_TRUE(still_due.ok());
  EXPECT_EQ(still_due->size(), 2u);
}

TEST(RedisPeriodic, RacingSchedulersAdvanceOneRunOnceAndAPauseIsNotLost) {
  DROVEK_OPEN_REDIS(backend);
  ASSERT_TRUE(testing::redis_yes(redis_register_periodic(backend, schedule("nightly", 1000))));
  std::atomic<int> advanced{0};
  std::vector<std::thread> schedulers;
  for (int i = 0; i < 8; ++i) {
    schedulers.emplace_back([&, i] {
      auto moved = redis_advance_periodic(backend, "nightly", std::nullopt, 1000, 1000 + i, 2000 + i);
      if (moved.ok() && *moved) ++advanced;
    });
  }
  // A pause racing the advances is kept whichever lands last.
  auto paused = redis_pause_periodic(backend, "nightly", std::nullopt, false);
  for (std::thread& scheduler : schedulers) scheduler.join();
  EXPECT_EQ(advanced.load(), 1);
  ASSERT_TRUE(paused.ok() && *paused);
  auto listed = redis_list_periodic(backend, std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE(listed->front().enabled);
  EXPECT_EQ(listed->front().next_run - listed->front().last_run.value_or(0), 1000);
  EXPECT_EQ(testing::redis_raw(backend, {"EXISTS", redis_key(backend, {"periodic", "no_namespace", "due"})}).integer,
            0)
      << "a paused schedule leaves the due index";
}

// A namespace's enabled schedules are the members of its own due index, and
// those registered without one of periodic:no_namespace:due, never of
// periodic:due, which holds the schedules of no namespace known; a pause or
// a deletion takes the member out of the index that holds it.
TEST(RedisPeriodic, EachNamespaceHasADueIndexOfItsOwn) {
  DROVEK_OPEN_REDIS(backend);
  const std::string plain_due = redis_key(backend, {"periodic", "no_namespace", "due"});
  const std::string tenant_due = redis_key(backend, {"periodic", "due", "tenant:1"});
  ASSERT_TRUE(testing::redis_yes(redis_register_periodic(backend, schedule("plain", 1000))));
  ASSERT_TRUE(testing::redis_yes(redis_register_periodic(backend, schedule("tenant", 2000, "tenant:1"))));
  EXPECT_EQ(testing::redis_raw(backend, {"ZSCORE", plain_due, "plain"}).text, "1000");
  EXPECT_EQ(testing::redis_raw(backend, {"ZCARD", plain_due}).integer, 1);
  EXPECT_EQ(testing::redis_raw(backend, {"ZSCORE", tenant_due, "tenant"}).text, "2000");
  EXPECT_EQ(testing::redis_raw(backend, {"ZCARD", tenant_due}).integer, 1);
  // The due indexes are no records.
  EXPECT_EQ(names_of(redis_list_periodic(backend, std::nullopt)), std::vector<std::string>{"plain"});
  EXPECT_EQ(names_of(redis_list_periodic(backend, "tenant:1")), std::vector<std::string>{"tenant"});

  ASSERT_TRUE(testing::redis_yes(redis_pause_periodic(backend, "tenant", "tenant:1", false)));
  EXPECT_EQ(testing::redis_raw(backend, {"ZCARD", tenant_due}).integer, 0);
  ASSERT_TRUE(testing::redis_yes(redis_pause_periodic(backend, "tenant", "tenant:1", true)));
  EXPECT_EQ(testing::redis_raw(backend, {"ZSCORE", tenant_due, "tenant"}).text, "2000");
  ASSERT_TRUE(testing::redis_yes(redis_delete_periodic(backend, "tenant", "tenant:1")));
  EXPECT_EQ(testing::redis_raw(backend, {"EXISTS", tenant_due}).integer, 0);
  EXPECT_EQ(testing::redis_raw(backend, {"ZCARD", plain_due}).integer, 1);
  EXPECT_EQ(testing::redis_raw(backend, {"EXISTS", redis_key(backend, {"periodic", "due"})}).integer, 0);
}

// Records written before schedules recorded their namespace hold no
// "namespace" member: such a record belongs to no namespace known, which
// every namespace fires from periodic:due, where such a store keeps it. A
// registration takes it into its namespace and moves its entry to that
// namespace's index. The version before recorded the namespace, null for
// none, and kept the entries of none in periodic:due too: such a record is
// of no namespace, reached from none alone, and its first write moves its
// entry to their index; a record naming a namespace keeps it.
TEST(RedisPeriodic, AnEarlierRecordBelongsToTheNamespaceItNamesOrToNoneKnownWithoutOne) {
  DROVEK_OPEN_REDIS(backend);
  const std::string earlier_due = redis_key(backend, {"periodic", "due"});
  const std::string plain_due = redis_key(backend, {"periodic", "no_namespace", "due"});
  // The record of `name` as an earlier version wrote it, ending in `rest`.
  const auto put = [&](const std::string& name, const std::string& rest, const std::string& index) {
    const std::string record =
        R"({"name":")" + name + R"(","task_name":"t","cron_expr":"@hourly","args":null,"kwargs":null,"queue":"q",)"
        R"("enabled":true,"last_run":null,"next_run":1000,"timezone":null)" + rest;
    testing::redis_raw(backend, {"SET", redis_key(backend, {"periodic", name}), record});
    testing::redis_raw(backend, {"ZADD", index, "1000", name});
  };
  put("nightly", "}", earlier_due);
  put("hourly", R"(,"namespace":null})", earlier_due);
  put("daily", R"(,"namespace":null})", earlier_due);
  put("tenants", R"(,"namespace":"tenant"})", redis_key(backend, {"periodic", "due", "tenant"}));

  const auto due = redis_due_periodic(backend, std::nullopt, 1000, 1000);
  EXPECT_EQ(names_of(due), (std::vector<std::string>{"daily", "hourly", "nightly"}));
  if (due.ok()) {
    for (const PeriodicTaskRecord& task : *due) {
      EXPECT_EQ(task.namespace_recorded, task.name != "nightly") << task.name;
      EXPECT_FALSE(task.namespace_.has_value()) << task.name;
    }
  }
  EXPECT_EQ(names_of(redis_due_periodic(backend, "other", 1000, 1000)), std::vector<std::string>{"nightly"});
  EXPECT_EQ(names_of(redis_due_periodic(backend, "tenant", 1000, 1000)),
            (std::vector<std::string>{"nightly", "tenants"}));
  EXPECT_EQ(names_of(redis_list_periodic(backend, "other")), std::vector<std::string>{"nightly"});
  EXPECT_EQ(names_of(redis_list_periodic(backend, std::nullopt)),
            (std::vector<std::string>{"daily", "hourly", "nightly"}));
  EXPECT_FALSE(testing::redis_yes(redis_register_periodic(backend, schedule("tenants", 5000, "other"))));
  EXPECT_FALSE(testing::redis_yes(redis_register_periodic(backend, schedule("hourly", 5000, "other"))));
  EXPECT_FALSE(testing::redis_yes(redis_pause_periodic(backend, "hourly", "other", false)));
  EXPECT_FALSE(testing::redis_yes(redis_advance_periodic(backend, "hourly", "other", 1000, 1000, 2000)));
  EXPECT_FALSE(testing::redis_yes(redis_delete_periodic(backend, "hourly", "other")));

  // The first write of a record of no namespace moves its entry; a deletion
  // takes it from where it stands.
  EXPECT_TRUE(testing::redis_yes(redis_advance_periodic(backend, "hourly", std::nullopt, 1000, 1000, 2000)));
  EXPECT_TRUE(testing::redis_raw(backend, {"ZSCORE", earlier_due, "hourly"}).is_nil());
  EXPECT_EQ(testing::redis_raw(backend, {"ZSCORE", plain_due, "hourly"}).text, "2000");
  EXPECT_EQ(names_of(redis_due_periodic(backend, std::nullopt, 1500, 2000)), std::vector<std::string>{"hourly"});
  EXPECT_TRUE(testing::redis_yes(redis_delete_periodic(backend, "daily", std::nullopt)));
  EXPECT_TRUE(testing::redis_raw(backend, {"ZSCORE", earlier_due, "daily"}).is_nil());

  EXPECT_TRUE(testing::redis_yes(redis_advance_periodic(backend, "nightly", "other", 1000, 1000, 2000)));
  EXPECT_EQ(testing::redis_raw(backend, {"ZSCORE", earlier_due, "nightly"}).text, "2000");
  EXPECT_TRUE(testing::redis_yes(redis_register_periodic(backend, schedule("nightly", 5000, "tenant"))));
  EXPECT_TRUE(testing::redis_raw(backend, {"ZSCORE", earlier_due, "nightly"}).is_nil());
  EXPECT_EQ(testing::redis_raw(backend, {"ZSCORE", redis_key(backend, {"periodic", "due", "tenant"}), "nightly"}).text,
            "5000");
  EXPECT_FALSE(testing::redis_yes(redis_pause_periodic(backend, "nightly", "other", false)));
  EXPECT_FALSE(testing::redis_yes(redis_register_periodic(backend, schedule("nightly", 5000, std::nullopt))));
  EXPECT_EQ(testing::redis_raw(backend, {"EXISTS", earlier_due}).integer, 0);
  EXPECT_EQ(names_of(redis_list_periodic(backend, "other")), std::vector<std::string>{});
}

// A record of the earlier form written as an array holds the ten values it
// had then.
TEST(RedisPeriodic, AnEarlierArrayRecordReads) {
  const auto task = redis::decode_periodic_entry(
      R"(["nightly","t","@hourly",null,null,"q",true,null,1000,null])");
  ASSERT_TRUE(task.ok()) << task.error().to_string();
  EXPECT_EQ(task->next_run, 1000);
  EXPECT_FALSE(task->namespace_.has_value());
  EXPECT_FALSE(task->namespace_recorded);
  const auto round_trip = redis::decode_periodic_entry(redis::encode_periodic_entry(schedule("x", 7, "tenant")));
  ASSERT_TRUE(round_trip.ok()) << round_trip.error().to_string();
  EXPECT_EQ(*round_trip, schedule("x", 7, "tenant"));
  PeriodicTaskRecord unrecorded = schedule("y", 8);
  unrecorded.namespace_recorded = false;
  for (const PeriodicTaskRecord& task : {schedule("x", 7), unrecorded}) {
    const auto read = redis::decode_periodic_entry(redis::encode_periodic_entry(task));
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(*read, task);
  }
}

}  // namespace
}  // namespace drovek
