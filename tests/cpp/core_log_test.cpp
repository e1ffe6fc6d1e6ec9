#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.hpp"

namespace drovek {
namespace {

TEST(CoreLogTest, SinkInstallsOnceAndReceivesRecordsAfterwards) {
  if (log::sink_installed()) GTEST_SKIP() << "another test installed the process-wide sink";
  // Dropped: nothing is installed yet.
  log::info("drovek::test", "dropped {}", 1);

  static std::vector<std::string> seen;
  ASSERT_TRUE(log::install_sink([](log::Level level, std::string_view target, std::string_view message) {
    seen.push_back(std::to_string(static_cast<int>(level)) + "|" + std::string(target) + "|" + std::string(message));
  }));
  EXPECT_FALSE(log::install_sink([](log::Level, std::string_view, std::string_view) { seen.push_back("second"); }));

  log::warn("drovek::scheduler::poller", "{} failed: {}", "purge_dead_with_ttl", "boom");
  EXPECT_EQ(seen, (std::vector<std::string>{"3|drovek::scheduler::poller|purge_dead_with_ttl failed: boom"}));
}

}  // namespace
}  // namespace drovek
