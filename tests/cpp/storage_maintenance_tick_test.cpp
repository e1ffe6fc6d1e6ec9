// The scheduler's whole maintenance tick on every backend: reaping,
// periodic schedules, every retention purge and the automatic retry of dead
// letters each reach a store that answers them, and do their work.
#include <gtest/gtest.h>

#include <string>

#include "core/scheduler/maintenance.hpp"
#include "core/storage/dispatch/registry.hpp"
#include "core/storage/dispatch/topics.hpp"
#include "support/backends.hpp"
#include "support/log_capture.hpp"

namespace drovek {
namespace {

using testing::Records;

class StorageMaintenanceTick : public testing::StorageTest {};

TEST_P(StorageMaintenanceTick, EveryStepRunsWithoutAFailure) {
  const testing::LogCapture capture;
  ASSERT_TRUE(capture.capturing());

  const std::int64_t now = now_ms();
  const std::int64_t day = 86'400'000;
  // An expired message on a log topic.
  SubscriptionRecord reader;
  reader.topic = "t";
  reader.subscription_name = "reader";
  reader.task_name = "read";
  reader.queue = "q";
  reader.mode = TopicMode::Log;
  reader.created_at = now;
  ASSERT_TRUE(storage_register_subscription(backend(), reader).ok());
  ASSERT_TRUE(storage_append_topic_message(backend(), "t", {1}, std::nullopt, std::nullopt, now - 1).ok());
  // A dead letter due for its automatic retry, and history past its windows.
  DeadJobEntry dead;
  dead.id = "dead";
  dead.original_job_id = "original";
  dead.queue = "q";
  dead.task_name = "t";
  dead.failed_at = now - 60'000;
  probe().put_dead_letter(dead);
  probe().put_history("old", now - 30 * day);
  // A schedule that is due.
  PeriodicTaskRecord tick{"tick", "t", "* * * * * *", std::nullopt, std::nullopt, "q", true,
                          std::nullopt, now - 1000, std::nullopt, std::nullopt};
  auto registered = storage_register_periodic(backend(), tick);
  ASSERT_TRUE(registered.ok() && *registered);

  scheduler::SchedulerConfig config;
  config.reap_interval = 1;
  config.periodic_interval = 1;
  config.cleanup_interval = 1;
  config.dlq_auto_retry_interval = 1;
  config.dlq_auto_retry_delay_ms = 1000;
  config.retention = scheduler::RetentionConfig{day, day, day, day, day};
  auto state = scheduler::scheduler_new(backend(), {"q"}, config, std::nullopt);
  scheduler::TickCounters counters;
  scheduler::maintenance_tick(*state, counters);

  for (const auto& record : capture.records()) {
    EXPECT_LT(record.level, log::Level::Warn) << record.target << ": " << record.message;
  }
  EXPECT_TRUE(probe().ids(Records::TopicMessages).empty());
  EXPECT_TRUE(probe().ids(Records::DeadLetter).empty());
  for (const Records history : {Records::TaskLogs, Records::TaskMetrics, Records::JobErrors}) {
    EXPECT_TRUE(probe().ids(history).empty()) << static_cast<int>(history);
  }
  // The retried dead letter and the schedule's run.
  EXPECT_EQ(stats("q").pending, 2);
}

DROVEK_STORAGE_SUITE(StorageMaintenanceTick);

}  // namespace
}  // namespace drovek
