#include <gtest/gtest.h>

#include <string>

#include "core/scheduler/maintenance_periodic.hpp"
#include "core/storage/dispatch/registry.hpp"
#include "support/scheduler_harness.hpp"

namespace drovek::scheduler {
namespace {

// 2026-01-15 12:00:00 UTC.
constexpr std::int64_t kNoon = 1'768'478'400'000;
constexpr std::int64_t kHour = 3'600'000;

class PeriodicStep : public testing::SchedulerHarness {
 protected:
  void add(const std::string& name, const std::string& cron, std::int64_t next_run,
           std::optional<std::string> timezone = std::nullopt, bool enabled = true) {
    PeriodicTaskRecord task;
    task.name = name;
    task.task_name = "tasks." + name;
    task.cron_expr = cron;
    task.args = Bytes{'a', 'r', 'g', 's'};
    task.queue = "periodic-q";
    task.enabled = enabled;
    task.next_run = next_run;
    task.timezone = std::move(timezone);
    auto done = storage_register_periodic(storage(), task);
    ASSERT_TRUE(done.ok()) << done.error().to_string();
  }

  PeriodicTaskRecord task(const std::string& name) {
    auto all = storage_list_periodic(storage());
    EXPECT_TRUE(all.ok());
    for (const auto& t : *all)
      if (t.name == name) return t;
    ADD_FAILURE() << "no periodic task " << name;
    return {};
  }

  std::int64_t jobs_of(const std::string& name) {
    return count("SELECT COUNT(*) FROM jobs WHERE task_name = 'tasks." + name + "'");
  }
};

TEST_F(PeriodicStep, DueTaskEnqueuesOneKeyedJobAndAdvances) {
  // Due at noon, found by the step at 12:00:03.250.
  const std::int64_t now = kNoon + 3250;
  add("hourly", "0 0 * * * *", kNoon);
  add("later", "0 0 * * * *", now + 1);
  add("paused", "0 0 * * * *", kNoon, std::nullopt, false);
  auto state = make_state({"periodic-q"});

  auto ran = run_periodic_step(*state, now);
  ASSERT_TRUE(ran.ok());
  EXPECT_TRUE(*ran);
  ASSERT_EQ(jobs_of("hourly"), 1);
  EXPECT_EQ(jobs_of("later"), 0);
  EXPECT_EQ(jobs_of("paused"), 0);

  const std::string key = "periodic:hourly:" + std::to_string(now);
  const Job job = load(scalar("SELECT id FROM jobs WHERE task_name = 'tasks.hourly'"));
  EXPECT_EQ(job.unique_key, key);
  EXPECT_EQ(job.queue, "periodic-q");
  EXPECT_EQ(job.payload, (Bytes{'a', 'r', 'g', 's'}));
  EXPECT_EQ(job.scheduled_at, now);
  EXPECT_EQ(job.max_retries, 3);
  EXPECT_EQ(job.timeout_ms, 300'000);
  EXPECT_EQ(job.priority, 0);
  EXPECT_EQ(job.status, JobStatus::Pending);

  const PeriodicTaskRecord advanced = task("hourly");
  EXPECT_EQ(advanced.last_run, now);
  EXPECT_EQ(advanced.next_run, kNoon + kHour);

  // A second tick in the same millisecond finds nothing due.
  ASSERT_TRUE(run_periodic_step(*state, now).ok());
  EXPECT_EQ(jobs_of("hourly"), 1);

  // Another scheduler that read the task as due before the advance enqueues
  // the same run under the same key: still one job.
  add("hourly", "0 0 * * * *", kNoon);
  ASSERT_TRUE(run_periodic_step(*state, now).ok());
  EXPECT_EQ(jobs_of("hourly"), 1);
  EXPECT_EQ(task("hourly").next_run, kNoon + kHour);
}

TEST_F(PeriodicStep, ZoneAndBrokenSchedules) {
  const std::int64_t now = kNoon + 3250;
  add("berlin", "0 0 9 * * *", kNoon, "Europe/Berlin");
  add("broken", "0 */5 * * *", kNoon);
  add("nowhere", "0 0 9 * * *", kNoon, "Mars/Olympus_Mons");
  auto state = make_state({"periodic-q"});

  ASSERT_TRUE(run_periodic_step(*state, now).ok());
  // 09:00 in Berlin in January is 08:00 UTC, the next day.
  EXPECT_EQ(task("berlin").next_run, kNoon + 20 * kHour);
  // A schedule that cannot be computed keeps its next run: the run is
  // enqueued again at every step, each time under that step's key.
  for (const char* name : {"broken", "nowhere"}) {
    EXPECT_EQ(task(name).next_run, kNoon) << name;
    EXPECT_FALSE(task(name).last_run.has_value()) << name;
  }
  ASSERT_TRUE(run_periodic_step(*state, now + 1000).ok());
  EXPECT_EQ(jobs_of("broken"), 2);
  EXPECT_EQ(jobs_of("berlin"), 1);
}

}  // namespace
}  // namespace drovek::scheduler
