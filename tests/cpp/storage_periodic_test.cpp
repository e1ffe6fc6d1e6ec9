#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/storage/dispatch/registry.hpp"
#include "support/backends.hpp"

namespace drovek {
namespace {

using Namespace = std::optional<std::string>;

class StoragePeriodic : public testing::StorageTest {
 protected:
  // Whether the store took the registration.
  bool add(const std::string& name, std::int64_t next_run, bool enabled = true, const Namespace& ns = std::nullopt,
           const std::string& task_name = "t") {
    PeriodicTaskRecord task{name, task_name, "@hourly", std::nullopt, Bytes{'k'}, "q", enabled, std::nullopt, next_run,
                            std::nullopt, ns};
    auto registered = storage_register_periodic(backend(), task);
    EXPECT_TRUE(registered.ok()) << registered.error().to_string();
    return registered.ok() && *registered;
  }

  bool advance(const std::string& name, std::int64_t expected, std::optional<std::int64_t> last_run,
               std::int64_t next_run, const Namespace& ns = std::nullopt) {
    auto moved = storage_advance_periodic(backend(), name, ns, expected, last_run, next_run);
    EXPECT_TRUE(moved.ok()) << moved.error().to_string();
    return moved.ok() && *moved;
  }

  std::set<std::string> due(std::int64_t now, std::int64_t from = 0, const Namespace& ns = std::nullopt) {
    auto tasks = storage_due_periodic(backend(), ns, from, now);
    EXPECT_TRUE(tasks.ok());
    std::set<std::string> names;
    for (const auto& t : *tasks) {
      if (t.namespace_recorded) {
        EXPECT_EQ(t.namespace_, ns) << t.name;
      }
      names.insert(t.name);
    }
    return names;
  }

  std::vector<PeriodicTaskRecord> listed(const Namespace& ns = std::nullopt) {
    auto tasks = storage_list_periodic(backend(), ns);
    EXPECT_TRUE(tasks.ok()) << tasks.error().to_string();
    return tasks.ok() ? *tasks : std::vector<PeriodicTaskRecord>{};
  }

  std::set<std::string> names(const Namespace& ns) {
    std::set<std::string> out;
    for (const PeriodicTaskRecord& task : listed(ns)) out.insert(task.name);
    return out;
  }

  std::optional<std::int64_t> next_run(std::int64_t after, const Namespace& ns = std::nullopt) {
    auto next = storage_next_periodic_run(backend(), ns, after);
    EXPECT_TRUE(next.ok()) << next.error().to_string();
    return next.ok() ? *next : std::optional<std::int64_t>{-1};
  }

  bool pause(const std::string& name, bool enabled, const Namespace& ns = std::nullopt) {
    auto changed = storage_pause_periodic(backend(), name, ns, enabled);
    EXPECT_TRUE(changed.ok()) << changed.error().to_string();
    return changed.ok() && *changed;
  }

  bool remove(const std::string& name, const Namespace& ns = std::nullopt) {
    auto deleted = storage_delete_periodic(backend(), name, ns);
    EXPECT_TRUE(deleted.ok()) << deleted.error().to_string();
    return deleted.ok() && *deleted;
  }
};

TEST_P(StoragePeriodic, DueAtOrAfterNextRunWhileEnabled) {
  ASSERT_TRUE(add("at", 1000));
  ASSERT_TRUE(add("before", 999));
  ASSERT_TRUE(add("after", 1001));
  ASSERT_TRUE(add("off", 10, false));
  EXPECT_EQ(due(1000), (std::set<std::string>{"at", "before"}));
  EXPECT_EQ(due(5000), (std::set<std::string>{"at", "before", "after"}));
  // Both bounds are part of the range.
  EXPECT_EQ(due(1001, 1000), (std::set<std::string>{"at", "after"}));
  EXPECT_EQ(due(999, 999), std::set<std::string>{"before"});
}

TEST_P(StoragePeriodic, AdvanceMovesTheScheduleAndRegistrationMovesItBack) {
  ASSERT_TRUE(add("job", 1000));
  // Only a caller that still finds the run it read moves the schedule.
  EXPECT_TRUE(advance("job", 1000, 1500, 2000));
  EXPECT_FALSE(advance("job", 1000, 1600, 2100));
  EXPECT_FALSE(advance("missing", 1, 1, 2));
  auto all = listed();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.front().last_run, 1500);
  EXPECT_EQ(all.front().next_run, 2000);
  EXPECT_EQ(all.front().kwargs, Bytes{'k'});
  EXPECT_FALSE(all.front().args.has_value());
  EXPECT_FALSE(all.front().namespace_.has_value());
  EXPECT_EQ(due(1999), std::set<std::string>{});

  // Handing a run back restores the schedule as it was read, no last run
  // included.
  EXPECT_TRUE(advance("job", 2000, std::nullopt, 1000));
  all = listed();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_FALSE(all.front().last_run.has_value());
  EXPECT_EQ(all.front().next_run, 1000);
  EXPECT_TRUE(advance("job", 1000, 1500, 2000));

  ASSERT_TRUE(add("job", 1000));
  all = listed();
  ASSERT_EQ(all.size(), 1u);
  // SQLite replaces the whole record; PostgreSQL's upsert never writes the
  // last run, so a re-registered schedule keeps it.
  if (GetParam().name == "PostgreSQL") {
    EXPECT_EQ(all.front().last_run, 1500);
  } else {
    EXPECT_FALSE(all.front().last_run.has_value());
  }
  EXPECT_EQ(all.front().next_run, 1000);
}

TEST_P(StoragePeriodic, PauseResumeAndDelete) {
  ASSERT_TRUE(add("job", 1000));
  EXPECT_TRUE(pause("job", false));
  EXPECT_TRUE(pause("job", false));  // already paused still counts its row
  EXPECT_EQ(due(5000), std::set<std::string>{});
  EXPECT_TRUE(pause("job", true));
  EXPECT_EQ(due(5000), std::set<std::string>{"job"});
  EXPECT_FALSE(pause("missing", false));
  EXPECT_TRUE(remove("job"));
  EXPECT_FALSE(remove("job"));
  EXPECT_EQ(due(5000), std::set<std::string>{});
}

// The earliest next run later than an instant follows every change of the
// enabled schedules: registration, pause, resume, an advance, a deletion;
// paused ones never count, and with none left there is none.
TEST_P(StoragePeriodic, NextRunIsTheEarliestOfTheEnabledSchedulesAfterAnInstant) {
  constexpr std::int64_t kAny = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kLater = 1'768'478'400'000;
  EXPECT_EQ(next_run(kAny), std::nullopt);
  ASSERT_TRUE(add("paused", 500, false));
  EXPECT_EQ(next_run(kAny), std::nullopt);
  ASSERT_TRUE(add("later", kLater));
  ASSERT_TRUE(add("sooner", 3000));
  EXPECT_EQ(next_run(kAny), 3000);
  EXPECT_EQ(next_run(2999), 3000);
  EXPECT_EQ(next_run(3000), kLater);
  EXPECT_EQ(next_run(kLater), std::nullopt);
  EXPECT_TRUE(advance("sooner", 3000, 3000, 4'000'000'000'000));
  EXPECT_EQ(next_run(kAny), kLater);
  EXPECT_TRUE(pause("paused", true));
  EXPECT_EQ(next_run(kAny), 500);
  EXPECT_TRUE(pause("paused", false));
  EXPECT_TRUE(remove("later"));
  EXPECT_EQ(next_run(kAny), 4'000'000'000'000);
  EXPECT_TRUE(remove("sooner"));
  EXPECT_EQ(next_run(kAny), std::nullopt);
}

// Schedules of two namespaces and of none, all due: each namespace's reads
// (due, earliest next run, listing) see its own alone, and a pause, resume,
// advance or deletion from any other namespace finds nothing to change.
TEST_P(StoragePeriodic, EachNamespaceReachesOnlyItsOwnSchedules) {
  constexpr std::int64_t kAny = std::numeric_limits<std::int64_t>::min();
  const Namespace none, a = "a", b = "b";
  ASSERT_TRUE(add("plain", 1000));
  ASSERT_TRUE(add("a-1", 2000, true, a));
  ASSERT_TRUE(add("a-2", 2500, true, a));
  ASSERT_TRUE(add("b-1", 3000, true, b));
  // A namespace's paused schedule sooner than everything is in nobody's way.
  ASSERT_TRUE(add("b-paused", 10, false, b));

  EXPECT_EQ(due(5000, 0, none), std::set<std::string>{"plain"});
  EXPECT_EQ(due(5000, 0, a), (std::set<std::string>{"a-1", "a-2"}));
  EXPECT_EQ(due(5000, 0, b), std::set<std::string>{"b-1"});
  EXPECT_EQ(due(5000, 0, "c"), std::set<std::string>{});
  EXPECT_EQ(next_run(kAny, none), 1000);
  EXPECT_EQ(next_run(kAny, a), 2000);
  EXPECT_EQ(next_run(2000, a), 2500);
  EXPECT_EQ(next_run(kAny, b), 3000);
  EXPECT_EQ(next_run(kAny, "c"), std::nullopt);
  EXPECT_EQ(names(none), std::set<std::string>{"plain"});
  EXPECT_EQ(names(a), (std::set<std::string>{"a-1", "a-2"}));
  EXPECT_EQ(names(b), (std::set<std::string>{"b-1", "b-paused"}));
  for (const PeriodicTaskRecord& task : listed(b)) EXPECT_EQ(task.namespace_, b) << task.name;

  // Every change from outside the owner's namespace is refused, and changes
  // nothing.
  struct Owned {
    std::string name;
    Namespace owner;
  };
  for (const Owned& owned : {Owned{"plain", none}, Owned{"a-1", a}, Owned{"b-paused", b}}) {
    for (const Namespace& other : {none, a, b}) {
      if (other == owned.owner) continue;
      SCOPED_TRACE(owned.name + " from " + other.value_or("no namespace"));
      EXPECT_FALSE(pause(owned.name, false, other));
      EXPECT_FALSE(pause(owned.name, true, other));
      EXPECT_FALSE(advance(owned.name, 1000, 1000, 9000, other));
      EXPECT_FALSE(advance(owned.name, 2000, 2000, 9000, other));
      EXPECT_FALSE(remove(owned.name, other));
    }
  }
  EXPECT_EQ(due(5000, 0, none), std::set<std::string>{"plain"});
  EXPECT_EQ(due(5000, 0, a), (std::set<std::string>{"a-1", "a-2"}));
  EXPECT_EQ(next_run(kAny, b), 3000);
  EXPECT_EQ(names(b), (std::set<std::string>{"b-1", "b-paused"}));

  // The owner reaches its own.
  EXPECT_TRUE(pause("a-1", false, a));
  EXPECT_EQ(due(5000, 0, a), std::set<std::string>{"a-2"});
  EXPECT_TRUE(pause("b-paused", true, b));
  EXPECT_EQ(next_run(kAny, b), 10);
  EXPECT_TRUE(advance("a-2", 2500, 2500, 9000, a));
  EXPECT_EQ(next_run(kAny, a), 9000);
  EXPECT_TRUE(remove("plain", none));
  EXPECT_EQ(names(none), std::set<std::string>{});
  EXPECT_EQ(next_run(kAny, none), std::nullopt);
  EXPECT_EQ(names(a), (std::set<std::string>{"a-1", "a-2"}));
}

// Names are unique in the store: a registration of a name that a schedule
// of another namespace (or of none) holds is refused and leaves that
// schedule as it was; within its own namespace it replaces it. Once the
// holder deletes it, the name is free for any namespace.
TEST_P(StoragePeriodic, ANameHeldByAnotherNamespaceIsRefused) {
  constexpr std::int64_t kAny = std::numeric_limits<std::int64_t>::min();
  const Namespace spaces[] = {std::nullopt, "a", "b"};
  for (const Namespace& holder : spaces) {
    for (const Namespace& other : spaces) {
      SCOPED_TRACE(holder.value_or("no namespace") + " holds, " + other.value_or("no namespace") + " registers");
      ASSERT_TRUE(add("nightly", 1000, true, holder, "held"));
      ASSERT_TRUE(pause("nightly", false, holder));
      EXPECT_EQ(add("nightly", 2000, true, other, "taken"), other == holder);
      auto held = listed(holder);
      ASSERT_EQ(held.size(), 1u);
      EXPECT_EQ(held.front().namespace_, holder);
      if (other == holder) {
        EXPECT_EQ(held.front().task_name, "taken");
        EXPECT_TRUE(held.front().enabled);
        EXPECT_EQ(held.front().next_run, 2000);
      } else {
        EXPECT_EQ(held.front().task_name, "held");
        EXPECT_FALSE(held.front().enabled);
        EXPECT_EQ(held.front().next_run, 1000);
        EXPECT_EQ(listed(other), std::vector<PeriodicTaskRecord>{});
        EXPECT_EQ(due(5000, 0, other), std::set<std::string>{});
        // Neither index gained an entry: the holder's stays paused.
        EXPECT_EQ(next_run(kAny, other), std::nullopt);
        EXPECT_EQ(next_run(kAny, holder), std::nullopt);
      }
      ASSERT_TRUE(remove("nightly", holder));
      EXPECT_TRUE(add("nightly", 3000, true, other, "free"));
      EXPECT_EQ(due(5000, 0, other), std::set<std::string>{"nightly"});
      ASSERT_TRUE(remove("nightly", other));
    }
  }
}

// A schedule stored before schedules recorded their namespace belongs to no
// namespace known: every namespace reads it as due, lists it and may pause,
// resume, advance or delete it, and none of that takes it. A registration
// of its name from any namespace, or from none, takes it: it is that
// namespace's alone from then on, and other namespaces are refused the name.
TEST_P(StoragePeriodic, AnEarlierScheduleIsEveryNamespacesUntilARegistrationTakesIt) {
  constexpr std::int64_t kAny = std::numeric_limits<std::int64_t>::min();
  const Namespace none, a = "a", b = "b";
  for (const Namespace& taker : {none, a}) {
    SCOPED_TRACE("taken by " + taker.value_or("no namespace"));
    open_fresh_store();
    probe().put_earlier_schedule("earlier", 1000);
    ASSERT_TRUE(add("plain", 2000));
    ASSERT_TRUE(add("a-1", 3000, true, a));

    EXPECT_EQ(due(5000, 0, none), (std::set<std::string>{"earlier", "plain"}));
    EXPECT_EQ(due(5000, 0, a), (std::set<std::string>{"earlier", "a-1"}));
    EXPECT_EQ(due(5000, 0, b), std::set<std::string>{"earlier"});
    EXPECT_EQ(next_run(kAny, a), 1000);
    EXPECT_EQ(next_run(1000, a), 3000);
    EXPECT_EQ(next_run(kAny, b), 1000);
    EXPECT_EQ(next_run(1000, b), std::nullopt);
    EXPECT_EQ(names(none), (std::set<std::string>{"earlier", "plain"}));
    EXPECT_EQ(names(b), std::set<std::string>{"earlier"});
    for (const PeriodicTaskRecord& task : listed(b)) {
      EXPECT_FALSE(task.namespace_recorded);
      EXPECT_FALSE(task.namespace_.has_value());
    }

    // Changes from any namespace reach it and leave it unrecorded.
    EXPECT_TRUE(pause("earlier", false, b));
    EXPECT_EQ(due(5000, 0, a), std::set<std::string>{"a-1"});
    EXPECT_EQ(next_run(kAny, b), std::nullopt);
    EXPECT_TRUE(pause("earlier", true, a));
    EXPECT_TRUE(advance("earlier", 1000, 1000, 4000, b));
    EXPECT_FALSE(advance("earlier", 1000, 1000, 4500, a));
    EXPECT_EQ(due(5000, 0, none), (std::set<std::string>{"earlier", "plain"}));
    EXPECT_EQ(next_run(3000, a), 4000);
    const std::vector<PeriodicTaskRecord> seen = listed(a);
    const auto earlier = std::find_if(seen.begin(), seen.end(), [](const auto& t) { return t.name == "earlier"; });
    ASSERT_NE(earlier, seen.end());
    EXPECT_EQ(earlier->last_run, 1000);
    EXPECT_EQ(earlier->next_run, 4000);
    EXPECT_FALSE(earlier->namespace_recorded);

    ASSERT_TRUE(add("earlier", 6000, true, taker, "taken"));
    for (const Namespace& other : {none, a, b}) {
      if (other == taker) continue;
      SCOPED_TRACE("from " + other.value_or("no namespace"));
      EXPECT_EQ(names(other).count("earlier"), 0u);
      EXPECT_EQ(due(10'000, 0, other).count("earlier"), 0u);
      EXPECT_FALSE(pause("earlier", false, other));
      EXPECT_FALSE(advance("earlier", 6000, 6000, 9000, other));
      EXPECT_FALSE(remove("earlier", other));
      EXPECT_FALSE(add("earlier", 7000, true, other, "intruder"));
    }
    // Past the others' own schedules, the other namespaces' indexes hold
    // nothing more: the taken schedule left the one every namespace reads.
    EXPECT_EQ(next_run(3000, taker == none ? a : none), std::nullopt);
    EXPECT_EQ(next_run(kAny, b), std::nullopt);
    const std::vector<PeriodicTaskRecord> owned = listed(taker);
    const auto taken = std::find_if(owned.begin(), owned.end(), [](const auto& t) { return t.name == "earlier"; });
    ASSERT_NE(taken, owned.end());
    EXPECT_TRUE(taken->namespace_recorded);
    EXPECT_EQ(taken->namespace_, taker);
    EXPECT_EQ(taken->task_name, "taken");
    EXPECT_EQ(due(10'000, 5000, taker), std::set<std::string>{"earlier"});
    EXPECT_EQ(next_run(5000, taker), 6000);
  }
  // Deleting it from a namespace that did not register it is as any other
  // change: it reaches a schedule of no namespace known.
  probe().put_earlier_schedule("gone", 1000);
  EXPECT_TRUE(remove("gone", b));
  EXPECT_EQ(names(a).count("gone"), 0u);
  EXPECT_EQ(next_run(kAny, b), std::nullopt);
}

DROVEK_STORAGE_SUITE(StoragePeriodic);

}  // namespace
}  // namespace drovek
