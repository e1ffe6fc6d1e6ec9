/*
 * Exercises the table that records which job each child is running, keyed by the child's index.
 * Inserting fills a slot, and a job leaves it by its id, by the child's generation or by its
 * deadline; each way returns the slot it took, or nothing if the condition does not hold. That
 * return value lets exactly one caller report a job's end. A waiter blocks until a slot is free or
 * its limit passes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "python/prefork/slot_table.hpp"

namespace drovek::python::prefork {
namespace {

using std::chrono::milliseconds;

const SteadyTime kStart = std::chrono::steady_clock::now();

// The 2 and 5 are the retry count and the retry limit, which the first test reads back from the
// freed slot.
Slot slot_for(std::string job_id, std::optional<SteadyTime> deadline = std::nullopt, std::uint64_t generation = 1) {
  return Slot{std::move(job_id), "task", kStart, deadline, 1000, 2, 5, generation};
}

TEST(PreforkSlotTable, EachChildHoldsOneJobThatOnlyItsOwnAnswerFrees) {
  SlotTable table(3);
  EXPECT_FALSE(table.insert(1, slot_for("a")).has_value());
  EXPECT_FALSE(table.insert(2, slot_for("b")).has_value());
  EXPECT_EQ(table.find("b"), std::optional<std::size_t>(2));
  EXPECT_EQ(table.find("missing"), std::nullopt);
  EXPECT_TRUE(table.is_free(0));
  EXPECT_FALSE(table.is_free(1));

  // A late answer for another job leaves child 1's job in place.
  EXPECT_FALSE(table.remove_job(1, "b").has_value());
  EXPECT_FALSE(table.is_free(1));
  std::optional<Slot> freed = table.remove_job(1, "a");
  ASSERT_TRUE(freed.has_value());
  EXPECT_EQ(freed->job_id, "a");
  EXPECT_EQ((std::pair{freed->retry_count, freed->max_retries}), (std::pair{2, 5}));
  EXPECT_TRUE(table.is_free(1));
  // Whoever takes a slot second finds nothing: a job is reported once.
  EXPECT_FALSE(table.remove_job(1, "a").has_value());
  EXPECT_FALSE(table.remove(1).has_value());

  // Inserting over a held slot hands back the job it displaces, so that job is not silently
  // dropped.
  std::optional<Slot> replaced = table.insert(2, slot_for("c"));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->job_id, "b");
}

TEST(PreforkSlotTable, OnlyTheChildStartThatGotTheJobGivesItUp) {
  SlotTable table(1);
  table.insert(0, slot_for("job", std::nullopt, 2));
  // The reader of the earlier start ends after the child was restarted and
  // given a new job: it must not report that job as lost.
  EXPECT_FALSE(table.remove_generation(0, 1).has_value());
  std::optional<Slot> held = table.remove_generation(0, 2);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->job_id, "job");
}

TEST(PreforkSlotTable, ExpiryTakesASlotFromItsDeadlineOnAndNeverWithoutOne) {
  const SteadyTime deadline = kStart + milliseconds{1000};
  struct Case {
    std::optional<SteadyTime> deadline;
    SteadyTime now;
    bool taken;
  };
  // The deadline itself already counts as expired, one nanosecond earlier does not, and without a
  // deadline even the largest instant takes nothing.
  const std::vector<Case> cases = {
      {deadline, deadline - std::chrono::nanoseconds{1}, false},
      {deadline, deadline, true},
      {deadline, deadline + milliseconds{250}, true},
      {std::nullopt, SteadyTime::max(), false},
  };
  for (const Case& c : cases) {
    SlotTable table(1);
    table.insert(0, slot_for("job", c.deadline));
    EXPECT_EQ(table.take_if_expired(0, c.now).has_value(), c.taken);
    EXPECT_EQ(table.is_free(0), c.taken);
  }
}

TEST(PreforkSlotTable, AWaitForAFreeSlotEndsWhenOneIsFreedOrAfterItsLimit) {
  SlotTable table(1);
  table.insert(0, slot_for("job"));
  const auto before = std::chrono::steady_clock::now();
  // Nobody frees the slot during this wait, so it must last its full 50 ms.
  table.wait_for_free(milliseconds{50});
  EXPECT_GE(std::chrono::steady_clock::now() - before, milliseconds{50});

  std::thread answer([&] {
    std::this_thread::sleep_for(milliseconds{100});
    table.remove_job(0, "job");
  });
  const auto waited_from = std::chrono::steady_clock::now();
  // The slot is freed after about 100 ms. Returning in under 5 seconds, well short of the
  // 10-second limit, shows that the removal ended the wait and leaves room for a slow machine.
  table.wait_for_free(milliseconds{10000});
  EXPECT_LT(std::chrono::steady_clock::now() - waited_from, milliseconds{5000});
  EXPECT_TRUE(table.is_free(0));
  // The checks above are EXPECTs, which do not leave the test on failure, so the join is still
  // reached; destroying a joinable thread would terminate the program.
  answer.join();
}

}  // namespace
}  // namespace drovek::python::prefork
