#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace drovek {
namespace {

// Runs in a process of its own, where no sink is installed yet: one
// installed here would stay for the rest of the process, in place of the
// one the other tests share. Exits 0 when every check held.
[[noreturn]] void install_and_log() {
  // Dropped: nothing is installed yet.
  log::info("drovek::test", "dropped {}", 1);

  static std::vector<std::string> seen;
  const bool first = log::install_sink([](log::Level level, std::string_view target, std::string_view message) {
    seen.push_back(std::to_string(static_cast<int>(level)) + "|" + std::string(target) + "|" + std::string(message));
  });
  const bool second =
      log::install_sink([](log::Level, std::string_view, std::string_view) { seen.push_back("second"); });

  log::warn("drovek::scheduler::poller", "{} failed: {}", "purge_dead_with_ttl", "boom");
  const std::vector<std::string> expected{"3|drovek::scheduler::poller|purge_dead_with_ttl failed: boom"};
  const bool held = first && !second && seen == expected;
  if (!held) {
    std::fprintf(stderr, "first install %d, second install %d, records:", first, second);
    for (const std::string& record : seen) std::fprintf(stderr, " [%s]", record.c_str());
    std::fputc('\n', stderr);
  }
  _exit(held ? 0 : 1);
}

TEST(CoreLogTest, SinkInstallsOnceAndReceivesRecordsAfterwards) {
  // "threadsafe": a new process of this program, started afresh, not a
  // fork of this one, which may have its sink already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(install_and_log(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace drovek
