// A failure that repeats is logged once, and its count told when it changes
// or clears: a store failing at every poll cannot flood the log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/scheduler/repeated_error.hpp"
#include "support/log_capture.hpp"

namespace drovek::scheduler {
namespace {

TEST(RepeatedErrorLog, ARepeatedFailureIsLoggedOnceWithItsCountWhenItChangesOrClears) {
  const testing::LogCapture capture;
  ASSERT_TRUE(capture.capturing());
  RepeatedErrorLog errors("test::poll", "scheduler error");
  for (int i = 0; i < 1000; ++i) errors.failed("disk full");
  errors.failed("locked");
  errors.cleared();
  errors.cleared();  // nothing left to tell
  errors.failed("disk full");
  errors.cleared();
  std::vector<std::string> logged;
  for (const auto& record : capture.records()) {
    if (record.target == "test::poll") {
      logged.push_back(std::to_string(static_cast<int>(record.level)) + " " + record.message);
    }
  }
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
