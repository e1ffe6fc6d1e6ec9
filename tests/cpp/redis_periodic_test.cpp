// Periodic schedules on Redis: the name the due index holds is refused, and
// racing schedulers advance one due run once.
#include <gtest/gtest.h>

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

TEST(RedisPeriodic, TheDueIndexNameIsRefused) {
  DROVEK_OPEN_REDIS(backend);
  const Status refused = redis_register_periodic(backend, schedule("due", 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(testing::redis_raw(backend, {"TYPE", redis_key(backend, {"periodic", "due"})}).text, "none");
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
