// Circuit-breaker records on Redis, against the real server: their keys and
// index, and what is read from records written by hand. Paused queues and
// settings are held to the conformance suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/storage/redis/coordination.hpp"
#include "support/redis_backend.hpp"

namespace drovek {
namespace {

using testing::redis_raw;

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RedisCoordination, BreakerRecordsAreReplacedWhole) {
  DROVEK_OPEN_REDIS(backend);
  auto none = redis_load_circuit_breaker(backend, "send_email");
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  EXPECT_FALSE(none->has_value());

  CircuitBreakerState open;
  open.task_name = "send_email";
  open.state = static_cast<std::int32_t>(BreakerState::Open);
  open.failure_count = 7;
  open.last_failure_at = 1'700'000'000'123;
  open.opened_at = 1'700'000'000'456;
  open.half_open_success_rate = 0.25;
  ASSERT_TRUE(redis_store_circuit_breaker(backend, open).ok());
  auto loaded = redis_load_circuit_breaker(backend, "send_email");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, open);

  CircuitBreakerState closed = open;
  closed.state = static_cast<std::int32_t>(BreakerState::Closed);
  closed.opened_at.reset();
  ASSERT_TRUE(redis_store_circuit_breaker(backend, closed).ok());
  loaded = redis_load_circuit_breaker(backend, "send_email");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, closed);

  CircuitBreakerState other;
  other.task_name = "resize";
  ASSERT_TRUE(redis_store_circuit_breaker(backend, other).ok());
  auto listed = redis_list_circuit_breakers(backend);
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  std::vector<std::string> names;
  for (const auto& state : *listed) names.push_back(state.task_name);
  EXPECT_EQ(sorted(names), (std::vector<std::string>{"resize", "send_email"}));

  // A record deleted behind the store's back is skipped, not an error.
  redis_raw(backend, {"DEL", redis_key(backend, {"cb", "resize"})});
  listed = redis_list_circuit_breakers(backend);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), closed);
}

TEST(RedisCoordination, StoredBreakerRecordsAreReadAsWritten) {
  DROVEK_OPEN_REDIS(backend);
  const auto store_raw = [&](const std::string& task, const std::string& json) {
    redis_raw(backend, {"SET", redis_key(backend, {"cb", task}), json});
    redis_raw(backend, {"SADD", redis_key(backend, {"cb", "all"}), task});
  };
  // A success rate that was not finite is written as null and reads back
  // as the default.
  store_raw("nulled", R"({"task_name":"nulled","state":2,"failure_count":1,"threshold":3,"window_ms":10,)"
                      R"("cooldown_ms":20,"half_open_success_rate":null})");
  auto loaded = redis_load_circuit_breaker(backend, "nulled");
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->half_open_success_rate, 0.8);
  EXPECT_EQ((*loaded)->state, static_cast<std::int32_t>(BreakerState::HalfOpen));
  EXPECT_EQ((*loaded)->threshold, 3);

  store_raw("broken", "{not json");
  auto bad = redis_load_circuit_breaker(backend, "broken");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Json);
  auto listed = redis_list_circuit_breakers(backend);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().kind(), ErrorKind::Json);
}

TEST(RedisCoordination, ABreakerForTaskAllLivesBesideTheIndex) {
  DROVEK_OPEN_REDIS(backend);
  for (const char* task : {"all", "x"}) {
    CircuitBreakerState state;
    state.task_name = task;
    state.failure_count = 2;
    ASSERT_TRUE(redis_store_circuit_breaker(backend, state).ok());
  }
  const auto loaded = redis_load_circuit_breaker(backend, "all");
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->task_name, "all");
  const auto listed = redis_list_circuit_breakers(backend);
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  std::vector<std::string> tasks;
  for (const CircuitBreakerState& state : *listed) tasks.push_back(state.task_name);
  std::sort(tasks.begin(), tasks.end());
  EXPECT_EQ(tasks, (std::vector<std::string>{"all", "x"}));
  EXPECT_EQ(testing::redis_raw(backend, {"TYPE", redis_key(backend, {"cb", "all"})}).text, "set");
}

}  // namespace
}  // namespace drovek
