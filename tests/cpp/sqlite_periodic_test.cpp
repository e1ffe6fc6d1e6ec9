/*
 * Exercises the life of a periodic task in SQLite: registering, finding due ones, advancing,
 * pausing and deleting. Each test registers tasks through the fixture and then observes them
 * through the due query or the full listing, with the current time passed in as a plain number, so
 * nothing depends on the clock.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/storage/sqlite/periodic_tasks.hpp"
#include "support/sqlite_backend.hpp"

namespace drovek {
namespace {

class SqlitePeriodic : public testing::SqliteBackendTest {
 protected:
  // ASSERT_TRUE needs a void function and leaves only this helper: after a failed registration the
  // calling test still runs on.
  void add(const std::string& name, std::int64_t next_run, bool enabled = true) {
    PeriodicTaskRecord task{name, "t", "@hourly", std::nullopt, Bytes{'k'}, "q", enabled, std::nullopt, next_run,
                            std::nullopt};
    ASSERT_TRUE(sqlite_register_periodic(backend_, task).ok());
  }

  std::set<std::string> due(std::int64_t now) {
    auto tasks = sqlite_due_periodic(backend_, now);
    EXPECT_TRUE(tasks.ok());
    std::set<std::string> names;
    for (const auto& t : *tasks) names.insert(t.name);
    return names;
  }
};

// The bound is inclusive: at 1000 the task with next_run 1000 is due and the one with 1001 is not.
// The disabled task stays out although its next_run of 10 is long past.
TEST_F(SqlitePeriodic, DueAtOrAfterNextRunWhileEnabled) {
  add("at", 1000);
  add("before", 999);
  add("after", 1001);
  add("off", 10, false);
  EXPECT_EQ(due(1000), (std::set<std::string>{"at", "before"}));
  EXPECT_EQ(due(5000), (std::set<std::string>{"at", "before", "after"}));
}

TEST_F(SqlitePeriodic, AdvanceMovesTheScheduleAndRegistrationResetsIt) {
  add("job", 1000);
  ASSERT_TRUE(sqlite_advance_periodic(backend_, "job", 1500, 2000).ok());
  // Advancing an unknown name succeeds and creates no row, as the listing of one task below shows.
  ASSERT_TRUE(sqlite_advance_periodic(backend_, "missing", 1, 2).ok());
  auto listed = sqlite_list_periodic(backend_);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().last_run, 1500);
  EXPECT_EQ(listed->front().next_run, 2000);
  EXPECT_EQ(listed->front().kwargs, Bytes{'k'});
  EXPECT_FALSE(listed->front().args.has_value());
  EXPECT_EQ(due(1999), std::set<std::string>{});

  // Registering the same name again replaces the row instead of adding one: last_run is cleared
  // and next_run goes back from 2000 to 1000.
  add("job", 1000);
  listed = sqlite_list_periodic(backend_);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE(listed->front().last_run.has_value());
  EXPECT_EQ(listed->front().next_run, 1000);
}

TEST_F(SqlitePeriodic, PauseResumeAndDelete) {
  add("job", 1000);
  // The flag is the new enabled state, so false pauses and true resumes. The result tells whether
  // a row with that name exists, not whether its state changed.
  EXPECT_TRUE(*sqlite_pause_periodic(backend_, "job", false));
  EXPECT_TRUE(*sqlite_pause_periodic(backend_, "job", false));  // already paused still counts its row
  EXPECT_EQ(due(5000), std::set<std::string>{});
  EXPECT_TRUE(*sqlite_pause_periodic(backend_, "job", true));
  EXPECT_EQ(due(5000), std::set<std::string>{"job"});
  EXPECT_FALSE(*sqlite_pause_periodic(backend_, "missing", false));
  EXPECT_TRUE(*sqlite_delete_periodic(backend_, "job"));
  EXPECT_FALSE(*sqlite_delete_periodic(backend_, "job"));
  EXPECT_EQ(due(5000), std::set<std::string>{});
}

}  // namespace
}  // namespace drovek
