#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <set>
#include <string>

#include "core/storage/dispatch/registry.hpp"
#include "support/backends.hpp"

namespace drovek {
namespace {

class StoragePeriodic : public testing::StorageTest {
 protected:
  void add(const std::string& name, std::int64_t next_run, bool enabled = true) {
    PeriodicTaskRecord task{name, "t", "@hourly", std::nullopt, Bytes{'k'}, "q", enabled, std::nullopt, next_run,
                            std::nullopt};
    ASSERT_TRUE(storage_register_periodic(backend(), task).ok());
  }

  bool advance(const std::string& name, std::int64_t expected, std::optional<std::int64_t> last_run,
               std::int64_t next_run) {
    auto moved = storage_advance_periodic(backend(), name, expected, last_run, next_run);
    EXPECT_TRUE(moved.ok()) << moved.error().to_string();
    return moved.ok() && *moved;
  }

  std::set<std::string> due(std::int64_t now, std::int64_t from = 0) {
    auto tasks = storage_due_periodic(backend(), from, now);
    EXPECT_TRUE(tasks.ok());
    std::set<std::string> names;
    for (const auto& t : *tasks) names.insert(t.name);
    return names;
  }
};

TEST_P(StoragePeriodic, DueAtOrAfterNextRunWhileEnabled) {
  add("at", 1000);
  add("before", 999);
  add("after", 1001);
  add("off", 10, false);
  EXPECT_EQ(due(1000), (std::set<std::string>{"at", "before"}));
  EXPECT_EQ(due(5000), (std::set<std::string>{"at", "before", "after"}));
  // Both bounds are part of the range.
  EXPECT_EQ(due(1001, 1000), (std::set<std::string>{"at", "after"}));
  EXPECT_EQ(due(999, 999), std::set<std::string>{"before"});
}

TEST_P(StoragePeriodic, AdvanceMovesTheScheduleAndRegistrationMovesItBack) {
  add("job", 1000);
  // Only a caller that still finds the run it read moves the schedule.
  EXPECT_TRUE(advance("job", 1000, 1500, 2000));
  EXPECT_FALSE(advance("job", 1000, 1600, 2100));
  EXPECT_FALSE(advance("missing", 1, 1, 2));
  auto listed = storage_list_periodic(backend());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().last_run, 1500);
  EXPECT_EQ(listed->front().next_run, 2000);
  EXPECT_EQ(listed->front().kwargs, Bytes{'k'});
  EXPECT_FALSE(listed->front().args.has_value());
  EXPECT_EQ(due(1999), std::set<std::string>{});

  // Handing a run back restores the schedule as it was read, no last run
  // included.
  EXPECT_TRUE(advance("job", 2000, std::nullopt, 1000));
  listed = storage_list_periodic(backend());
  ASSERT_TRUE(listed.ok());
  EXPECT_FALSE(listed->front().last_run.has_value());
  EXPECT_EQ(listed->front().next_run, 1000);
  EXPECT_TRUE(advance("job", 1000, 1500, 2000));

  add("job", 1000);
  listed = storage_list_periodic(backend());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  // SQLite replaces the whole record; PostgreSQL's upsert never writes the
  // last run, so a re-registered schedule keeps it.
  if (GetParam().name == "PostgreSQL") {
    EXPECT_EQ(listed->front().last_run, 1500);
  } else {
    EXPECT_FALSE(listed->front().last_run.has_value());
  }
  EXPECT_EQ(listed->front().next_run, 1000);
}

TEST_P(StoragePeriodic, PauseResumeAndDelete) {
  add("job", 1000);
  EXPECT_TRUE(*storage_pause_periodic(backend(), "job", false));
  EXPECT_TRUE(*storage_pause_periodic(backend(), "job", false));  // already paused still counts its row
  EXPECT_EQ(due(5000), std::set<std::string>{});
  EXPECT_TRUE(*storage_pause_periodic(backend(), "job", true));
  EXPECT_EQ(due(5000), std::set<std::string>{"job"});
  EXPECT_FALSE(*storage_pause_periodic(backend(), "missing", false));
  EXPECT_TRUE(*storage_delete_periodic(backend(), "job"));
  EXPECT_FALSE(*storage_delete_periodic(backend(), "job"));
  EXPECT_EQ(due(5000), std::set<std::string>{});
}

// The earliest next run later than an instant follows every change of the
// enabled schedules: registration, pause, resume, an advance, a deletion;
// paused ones never count, and with none left there is none.
TEST_P(StoragePeriodic, NextRunIsTheEarliestOfTheEnabledSchedulesAfterAnInstant) {
  constexpr std::int64_t kAny = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kLater = 1'768'478'400'000;
  auto next_run = [&](std::int64_t after) -> std::optional<std::int64_t> {
    auto next = storage_next_periodic_run(backend(), after);
    EXPECT_TRUE(next.ok()) << next.error().to_string();
    return next.ok() ? *next : std::optional<std::int64_t>{-1};
  };
  EXPECT_EQ(next_run(kAny), std::nullopt);
  add("paused", 500, false);
  EXPECT_EQ(next_run(kAny), std::nullopt);
  add("later", kLater);
  add("sooner", 3000);
  EXPECT_EQ(next_run(kAny), 3000);
  EXPECT_EQ(next_run(2999), 3000);
  EXPECT_EQ(next_run(3000), kLater);
  EXPECT_EQ(next_run(kLater), std::nullopt);
  EXPECT_TRUE(advance("sooner", 3000, 3000, 4'000'000'000'000));
  EXPECT_EQ(next_run(kAny), kLater);
  EXPECT_TRUE(*storage_pause_periodic(backend(), "paused", true));
  EXPECT_EQ(next_run(kAny), 500);
  EXPECT_TRUE(*storage_pause_periodic(backend(), "paused", false));
  EXPECT_TRUE(*storage_delete_periodic(backend(), "later"));
  EXPECT_EQ(next_run(kAny), 4'000'000'000'000);
  EXPECT_TRUE(*storage_delete_periodic(backend(), "sooner"));
  EXPECT_EQ(next_run(kAny), std::nullopt);
}

DROVEK_STORAGE_SUITE(StoragePeriodic);

}  // namespace
}  // namespace drovek
