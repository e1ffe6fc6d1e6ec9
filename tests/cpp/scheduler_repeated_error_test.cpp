// A failure that repeats is logged once, and its count told when it changes
// or clears: a store failing at every poll cannot flood the log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/scheduler/repeated_error.hpp"

namespace drovek::scheduler {
namespace {

TEST(RepeatedErrorLog, ARepeatedFailureIsLoggedOnceWithItsCountWhenItChangesOrClears) {
  static std::vector<std::string> logged;
  const bool capturing = log::install_sink([](log::Level level, std::string_view target, std::string_view message) {
    if (target == "test::poll") logged.push_back(std::to_string(static_cast<int>(level)) + " " + std::string(message));
  });
  if (!capturing) GTEST_SKIP() << "another test installed the process-wide sink";
  RepeatedErrorLog errors("test::poll", "scheduler error");
  for (int i = 0; i < 1000; ++i) errors.failed("disk full");
  errors.failed("locked");
  errors.cleared();
  errors.cleared();  // nothing left to tell
  errors.failed("disk full");
  errors.cleared();
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "4 scheduler error: disk full",
                        "4 scheduler error: disk full (repeated 999 more times)",
                        "4 scheduler error: locked",
                        "2 scheduler error: locked (resolved)",
                        "4 scheduler error: disk full",
                        "2 scheduler error: disk full (resolved)",
                    }));
}

}  // namespace
}  // namespace drovek::scheduler
