// Paused queues, circuit-breaker records and settings on Redis, against the
// real server.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/storage/redis/coordination.hpp"
#include "support/redis_backend.hpp"

namespace drovek {
namespace {

using testing::redis_raw;

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RedisCoordination, PausedQueues) {
  DROVEK_OPEN_REDIS(backend);
  ASSERT_TRUE(redis_resume_queue(backend, "never-paused").ok());
  ASSERT_TRUE(redis_pause_queue(backend, "emails").ok());
  ASSERT_TRUE(redis_pause_queue(backend, "emails").ok());
  ASSERT_TRUE(redis_pause_queue(backend, "reports").ok());
  auto paused = redis_list_paused_queues(backend);
  ASSERT_TRUE(paused.ok()) << paused.error().to_string();
  EXPECT_EQ(sorted(*paused), (std::vector<std::string>{"emails", "reports"}));
  ASSERT_TRUE(redis_resume_queue(backend, "emails").ok());
  paused = redis_list_paused_queues(backend);
  ASSERT_TRUE(paused.ok());
  EXPECT_EQ(*paused, std::vector<std::string>{"reports"});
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

TEST(RedisCoordination, ABreakerForTaskAllIsRefused) {
  DROVEK_OPEN_REDIS(backend);
  CircuitBreakerState all;
  all.task_name = "all";
  const auto stored = redis_store_circuit_breaker(backend, all);
  const auto loaded = redis_load_circuit_breaker(backend, "all");
  for (const CoreError& error : {stored.error(), loaded.error()}) {
    EXPECT_EQ(error.kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(error.to_string(),
              "a circuit breaker cannot belong to a task named 'all' on Redis: that key holds the index of breakers");
  }
  // The index kept its type: listing still works.
  EXPECT_TRUE(redis_list_circuit_breakers(backend).ok());
}

TEST(RedisCoordination, Settings) {
  DROVEK_OPEN_REDIS(backend);
  auto missing = redis_get_setting(backend, "theme");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  auto deleted = redis_delete_setting(backend, "theme");
  ASSERT_TRUE(deleted.ok());
  EXPECT_FALSE(*deleted);

  ASSERT_TRUE(redis_set_setting(backend, "theme", "dark").ok());
  ASSERT_TRUE(redis_set_setting(backend, "contract:min_sdk", "3").ok());
  ASSERT_TRUE(redis_set_setting(backend, "theme", "light").ok());
  auto listed = redis_list_settings(backend);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, (std::map<std::string, std::string>{{"contract:min_sdk", "3"}, {"theme", "light"}}));

  deleted = redis_delete_setting(backend, "theme");
  ASSERT_TRUE(deleted.ok());
  EXPECT_TRUE(*deleted);
  auto gone = redis_get_setting(backend, "theme");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
}

TEST(RedisCoordination, CompareAndSetOfSettings) {
  DROVEK_OPEN_REDIS(backend);
  ASSERT_TRUE(redis_set_setting(backend, "empty", "").ok());
  ASSERT_TRUE(redis_set_setting(backend, "held", "v1").ok());
  const struct {
    std::string key;
    std::optional<std::string> expected;
    bool written;
  } cases[] = {
      {"absent", std::nullopt, true},   // unset, as expected
      {"empty", std::nullopt, false},   // set, even to empty text
      {"held", std::nullopt, false},
      {"missing", "v1", false},         // expected a value, found none
      {"held", "v0", false},            // another value
      {"held", "v1", true},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " expecting " + c.expected.value_or("nothing"));
    auto before = redis_get_setting(backend, c.key);
    ASSERT_TRUE(before.ok());
    auto written = redis_set_setting_if(backend, c.key, c.expected, "new");
    ASSERT_TRUE(written.ok()) << written.error().to_string();
    EXPECT_EQ(*written, c.written);
    auto after = redis_get_setting(backend, c.key);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after, c.written ? std::optional<std::string>("new") : *before);
  }
}

}  // namespace
}  // namespace drovek
