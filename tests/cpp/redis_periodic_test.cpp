// Periodic schedules on Redis: a schedule named like the due index lives
// beside it, and racing schedulers advance one due run once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "core/storage/redis/periodic.hpp"
#include "support/redis_backend.hpp"

namespace drovek {
namespace {

PeriodicTaskRecord schedule(std::string name, std::int64_t next_run) {
  return {std::move(name), "t", "@hourly", std::nullopt, std::nullopt, "q", true, std::nullopt, next_run, std::nullopt};
}

// The due index keeps its type and its other members whatever a schedule
// is called.
TEST(RedisPeriodic, AScheduleNamedLikeTheDueIndexLivesBesideIt) {
  DROVEK_OPEN_REDIS(backend);
  for (const char* name : {"due", "a:b", "nightly"}) ASSERT_TRUE(redis_register_periodic(backend, schedule(name, 1)).ok());
  const auto due = redis_due_periodic(backend, 1, 1);
  ASSERT_TRUE(due.ok()) << due.error().to_string();
  std::vector<std::string> names;
  for (const PeriodicTaskRecord& task : *due) names.push_back(task.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a:b", "due", "nightly"}));

  const auto deleted = redis_delete_periodic(backend, "due");
  ASSERT_TRUE(deleted.ok() && *deleted);
  const auto again = redis_delete_periodic(backend, "due");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(testing::redis_raw(backend, {"TYPE", redis_key(backend, {"periodic", "due"})}).text, "zset");
  const auto listed = redis_list_periodic(backend);
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  names.clear();
  for (const PeriodicTaskRecord& task : *listed) names.push_back(task.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a:b", "nightly"}));
  const auto still_due = redis_due_periodic(backend, 1, 1);
  ASSERT_TRUE(still_due.ok());
  EXPECT_EQ(still_due->size(), 2u);
}

TEST(RedisPeriodic, RacingSchedulersAdvanceOneRunOnceAndAPauseIsNotLost) {
  DROVEK_OPEN_REDIS(backend);
  ASSERT_TRUE(redis_register_periodic(backend, schedule("nightly", 1000)).ok());
  std::atomic<int> advanced{0};
  std::vector<std::thread> schedulers;
  for (int i = 0; i < 8; ++i) {
    schedulers.emplace_back([&, i] {
      auto moved = redis_advance_periodic(backend, "nightly", 1000, 1000 + i, 2000 + i);
      if (moved.ok() && *moved) ++advanced;
    });
  }
  // A pause racing the advances is kept whichever lands last.
  auto paused = redis_pause_periodic(backend, "nightly", false);
  for (std::thread& scheduler : schedulers) scheduler.join();
  EXPECT_EQ(advanced.load(), 1);
  ASSERT_TRUE(paused.ok() && *paused);
  auto listed = redis_list_periodic(backend);
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE(listed->front().enabled);
  EXPECT_EQ(listed->front().next_run - listed->front().last_run.value_or(0), 1000);
  EXPECT_EQ(testing::redis_raw(backend, {"ZCARD", redis_key(backend, {"periodic", "due"})}).integer, 0)
      << "a paused schedule leaves the due index";
}

}  // namespace
}  // namespace drovek
