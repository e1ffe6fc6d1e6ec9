/*
 * Tests the maintenance step that puts dead-lettered jobs back in their queue once their entries
 * are old enough. The fixture makes each entry by failing a real job, then rewrites its failure
 * time in SQL, so its age is exact against the fixed time handed to the step. The tests then
 * compare pending jobs, those with status 0, with the rows left in the dead-letter table.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/scheduler/maintenance_dlq.hpp"
#include "core/storage/dispatch/outcomes.hpp"
#include "core/time.hpp"
#include "support/scheduler_harness.hpp"

namespace drovek::scheduler {
namespace {

constexpr std::int64_t kDelay = 60'000;

class DlqRetryStep : public testing::SchedulerHarness {
 protected:
  // Dead-letters a fresh job of `task` and dates the entry `age` ms before `now_`.
  void bury(const std::string& queue, const std::string& task, const std::string& error, std::int64_t age) {
    const Job job = enqueue(queue, task);
    ASSERT_TRUE(storage_fail_job(storage(), job, error, std::nullopt).ok());
    exec("UPDATE dead_letter SET failed_at = " + std::to_string(now_ - age) + " WHERE original_job_id = '" + job.id +
         "'");
  }

  // Fails every pending job of `task` again, its entry old enough to retry.
  void fail_again(const std::string& task) {
    // Takes one id, so it expects a single pending job of the task; an empty id means that the
    // step before did not put the job back.
    const std::string id = scalar("SELECT id FROM jobs WHERE task_name = '" + task + "' AND status = 0");
    ASSERT_FALSE(id.empty());
    // The job is loaded afresh because its metadata carries the retry count, which has to reach
    // the new entry for the limit to work.
    ASSERT_TRUE(storage_fail_job(storage(), load(id), "boom", std::nullopt).ok());
    exec("UPDATE dead_letter SET failed_at = " + std::to_string(now_ - 2 * kDelay) + " WHERE original_job_id = '" +
         id + "'");
  }

  std::int64_t pending(const std::string& task) {
    return count("SELECT COUNT(*) FROM jobs WHERE status = 0 AND task_name = '" + task + "'");
  }

  std::shared_ptr<SchedulerState> state(std::uint32_t max) {
    SchedulerConfig config;
    config.dlq_auto_retry_delay_ms = kDelay;
    config.dlq_auto_retry_max = max;
    return make_state({"q"}, config);
  }

  // Read once per test, so the ages set by the helpers and the time given to the step cannot drift
  // apart by a millisecond.
  const std::int64_t now_ = drovek::now_ms();
};

TEST_F(DlqRetryStep, RetriesOnlyOldEnoughEntriesOfServedQueues) {
  bury("q", "old", "boom", kDelay + 1);
  bury("q", "edge", "boom", kDelay);
  bury("q", "fresh", "boom", kDelay - 1);
  bury("other", "elsewhere", "boom", 10 * kDelay);
  // This entry and the next are far past the delay in a served queue, so it is their error text
  // that holds them back.
  bury("q", "shed", "codel: queue overloaded", 10 * kDelay);
  bury("q", "dropped", "rate_limit: over the limit", 10 * kDelay);

  auto ran = run_dlq_retry_step(*state(1), now_);
  ASSERT_TRUE(ran.ok());
  EXPECT_TRUE(*ran);
  EXPECT_EQ(pending("old"), 1);
  EXPECT_EQ(pending("edge"), 1);
  for (const char* task : {"fresh", "elsewhere", "shed", "dropped"}) EXPECT_EQ(pending(task), 0) << task;
  // Six entries less the two retried ones: a retry removes its entry.
  EXPECT_EQ(count("SELECT COUNT(*) FROM dead_letter"), 4);
  const Job retried = load(scalar("SELECT id FROM jobs WHERE status = 0 AND task_name = 'old'"));
  EXPECT_EQ(retried.metadata, R"({"__dlq_retry_count":1})");
}

TEST_F(DlqRetryStep, AnEntryIsRetriedAtMostMaxTimes) {
  bury("q", "flaky", "boom", 2 * kDelay);
  auto s = state(2);
  ASSERT_TRUE(*run_dlq_retry_step(*s, now_));
  fail_again("flaky");
  ASSERT_TRUE(*run_dlq_retry_step(*s, now_));
  fail_again("flaky");
  EXPECT_EQ(scalar("SELECT dlq_retry_count FROM dead_letter WHERE task_name = 'flaky'"), "2");

  // The entry is old enough again, but its count of 2 has reached the limit, so it stays in the
  // table and the step reports no work.
  auto third = run_dlq_retry_step(*s, now_);
  ASSERT_TRUE(third.ok());
  EXPECT_FALSE(*third);
  EXPECT_EQ(pending("flaky"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dead_letter WHERE task_name = 'flaky'"), 1);
}

TEST_F(DlqRetryStep, ShedEntriesDoNotCrowdOutRetriableOnes) {
  // These are older than the one good entry and were added first, so a step that fetched a limited
  // page and filtered it afterwards could see nothing but them.
  for (int i = 0; i < 60; ++i) bury("q", "shed", "codel: overloaded", 10 * kDelay);
  bury("q", "late", "boom", 2 * kDelay);
  ASSERT_TRUE(*run_dlq_retry_step(*state(1), now_));
  EXPECT_EQ(pending("late"), 1);
}

// Jobs a claim set aside without their arguments, or whose record did not
// read, are never run again: their entries stay, and take no place in the
// step's page.
TEST_F(DlqRetryStep, EntriesOfJobsThatCannotRunAgainStayAndDoNotCrowdOutRetriableOnes) {
  for (int i = 0; i < 30; ++i) {
    bury("q", "gone", "set aside by a claim: its record drovek:job:x cannot be taken: its payload key "
                      "drovek:job:x:payload is gone, while the record says the job has 4 bytes of arguments",
         10 * kDelay);
    bury("q", "unsent", "set aside by a claim: its row cannot be read back (its payload and result are left out "
                        "of this entry): invalid memory alloc request size",
         10 * kDelay);
  }
  bury("q", "late", "boom", 2 * kDelay);
  ASSERT_TRUE(*run_dlq_retry_step(*state(1), now_));
  EXPECT_EQ(pending("late"), 1);
  for (const char* task : {"gone", "unsent"}) {
    EXPECT_EQ(pending(task), 0) << task;
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM dead_letter WHERE task_name = '") + task + "'"), 30) << task;
  }
}

TEST_F(DlqRetryStep, OffWithoutADelay) {
  bury("q", "old", "boom", 10 * kDelay);
  // Made without a config, so the retry delay keeps its default and even a very old entry is left
  // alone.
  auto s = make_state({"q"});
  auto ran = run_dlq_retry_step(*s, now_);
  ASSERT_TRUE(ran.ok());
  EXPECT_FALSE(*ran);
  EXPECT_EQ(pending("old"), 0);
}

}  // namespace
}  // namespace drovek::scheduler
