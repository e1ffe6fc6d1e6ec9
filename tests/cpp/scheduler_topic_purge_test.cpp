/*
 * Runs one retention sweep over a store holding three topic messages and checks the returned flag,
 * the rows left and the log line together, then sweeps again to see that an idle pass reports no
 * work.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/scheduler/maintenance_retention.hpp"
#include "core/storage/dispatch/topics.hpp"
#include "core/time.hpp"
#include "support/log_capture.hpp"
#include "support/scheduler_harness.hpp"

namespace drovek {
namespace {

using scheduler::run_retention_step;

class TopicPurgeStep : public testing::SchedulerHarness {};

TEST_F(TopicPurgeStep, RetentionSweepPurgesExpiredTopicMessagesAndSaysSo) {
  const testing::LogCapture capture;
  ASSERT_TRUE(capture.capturing());
  const std::int64_t now = now_ms();
  // Two messages expired a millisecond before the instant given to the sweep and one has a minute
  // left, so one row must survive and the log must count 2. The other counts stay 0 because no job
  // was ever stored.
  for (std::int64_t expires_at : {now - 1, now - 1, now + 60'000}) {
    ASSERT_TRUE(storage_append_topic_message(storage(), "t", {1}, std::nullopt, std::nullopt, expires_at).ok());
  }
  auto state = make_state({"q"});
  auto ran = run_retention_step(*state, now);
  ASSERT_TRUE(ran.ok());
  EXPECT_TRUE(*ran);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM topic_messages"), "1");
  std::vector<std::string> infos;
  for (const auto& record : capture.records()) {
    if (record.level == log::Level::Info && record.target == "drovek::scheduler::maintenance") {
      infos.push_back(record.message);
    }
  }
  EXPECT_EQ(infos, std::vector<std::string>{
                       "auto-cleanup: purged 0 completed, 0 dead, 0 errors, 0 metrics, 0 logs, 2 topic messages"});
  // Nothing left to purge: no work reported, nothing said.
  EXPECT_FALSE(*run_retention_step(*state, now));
}

}  // namespace
}  // namespace drovek
