#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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
           std::optional<std::string> timezone = std::nullopt, bool enabled = true,
           std::optional<std::string> namespace_ = std::nullopt) {
    PeriodicTaskRecord task;
    task.name = name;
    task.task_name = "tasks." + name;
    task.cron_expr = cron;
    task.args = Bytes{'a', 'r', 'g', 's'};
    task.queue = "periodic-q";
    task.enabled = enabled;
    task.next_run = next_run;
    task.timezone = std::move(timezone);
    task.namespace_ = std::move(namespace_);
    auto done = storage_register_periodic(storage(), task);
    ASSERT_TRUE(done.ok()) << done.error().to_string();
    ASSERT_TRUE(*done);
  }

  PeriodicTaskRecord task(const std::string& name, const std::optional<std::string>& namespace_ = std::nullopt) {
    auto all = storage_list_periodic(storage(), namespace_);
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

  // Keyed by the run's due time, not by when the step found it.
  const std::string key = "periodic:hourly:" + std::to_string(kNoon);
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

  // The next look comes with the earliest run still to come, not a tick
  // count later.
  EXPECT_EQ(state->periodic_check_at, now + 1);

  // A second tick in the same millisecond finds nothing due, which is no work.
  auto again = run_periodic_step(*state, now);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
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
  // A schedule whose next run cannot be computed enqueues nothing, at any
  // step, and keeps its schedule as it was.
  ASSERT_TRUE(run_periodic_step(*state, now + 1000).ok());
  for (const char* name : {"broken", "nowhere"}) {
    EXPECT_EQ(jobs_of(name), 0) << name;
    EXPECT_EQ(task(name).next_run, kNoon) << name;
    EXPECT_FALSE(task(name).last_run.has_value()) << name;
  }
  EXPECT_EQ(jobs_of("berlin"), 1);
}

// Two schedulers that read the same due run: the one whose advance lands
// enqueues it; the other finds the schedule moved and enqueues nothing, even
// after the first run's job has finished and no longer holds its key.
TEST_F(PeriodicStep, ARunReadByTwoSchedulersIsEnqueuedOnce) {
  const std::int64_t now = kNoon + 3250;
  add("hourly", "0 0 * * * *", kNoon);
  auto first = make_state({"periodic-q"});
  auto second = make_state({"periodic-q"});
  auto due = storage_due_periodic(storage(), std::nullopt, kNoon, now);
  ASSERT_TRUE(due.ok());
  ASSERT_EQ(due->size(), 1u);
  const PeriodicTaskRecord read = due->front();

  fire_due_periodic(*first, read, now);
  ASSERT_EQ(jobs_of("hourly"), 1);
  exec("UPDATE jobs SET status = " + std::to_string(static_cast<int>(JobStatus::Complete)));
  fire_due_periodic(*second, read, now + 5);
  EXPECT_EQ(jobs_of("hourly"), 1);
  EXPECT_EQ(task("hourly").next_run, kNoon + kHour);
  EXPECT_EQ(task("hourly").last_run, now);
}

// A record read after another scheduler moved it on (a store that reads the
// due index and the records apart can answer so) holds a run still to come:
// it is neither enqueued early nor claimed, so when it comes it is enqueued
// once.
TEST_F(PeriodicStep, ARecordAlreadyMovedOnIsNotFiredEarly) {
  constexpr std::int64_t kSecond = 1000;
  add("every-second", "* * * * * *", kNoon);
  auto first = make_state({"periodic-q"});
  auto second = make_state({"periodic-q"});
  ASSERT_TRUE(run_periodic_step(*first, kNoon).ok());
  ASSERT_EQ(jobs_of("every-second"), 1);
  const PeriodicTaskRecord moved_on = task("every-second");
  ASSERT_EQ(moved_on.next_run, kNoon + kSecond);

  fire_due_periodic(*second, moved_on, kNoon + 2);
  EXPECT_EQ(jobs_of("every-second"), 1);
  EXPECT_EQ(task("every-second").next_run, kNoon + kSecond);

  exec("UPDATE jobs SET status = " + std::to_string(static_cast<int>(JobStatus::Complete)));
  ASSERT_TRUE(run_periodic_step(*first, kNoon + kSecond).ok());
  ASSERT_TRUE(run_periodic_step(*second, kNoon + kSecond + 1).ok());
  EXPECT_EQ(count("SELECT COUNT(DISTINCT unique_key) FROM jobs"), 2);
  EXPECT_EQ(jobs_of("every-second"), 2);
}

// A run whose enqueue fails is handed back as it was read and enqueued by a
// later step under the same key; a schedule moved on meanwhile (registered
// again) is not put back.
TEST_F(PeriodicStep, AFailedEnqueueHandsTheRunBack) {
  const std::int64_t now = kNoon + 3250;
  add("hourly", "0 0 * * * *", kNoon);
  add("moved", "0 0 * * * *", kNoon);
  ASSERT_TRUE(*storage_advance_periodic(storage(), "hourly", std::nullopt, kNoon, kNoon - kHour, kNoon));
  auto state = make_state({"periodic-q"});
  exec("CREATE TRIGGER refuse_jobs BEFORE INSERT ON jobs BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger also fires for "moved"; re-registering it as the enqueue
  // fails stands for a registration that lands between advance and put-back.
  exec("CREATE TRIGGER move_schedule AFTER UPDATE OF next_run ON periodic_tasks WHEN NEW.name = 'moved' AND "
       "NEW.next_run <> " + std::to_string(kNoon) + " BEGIN UPDATE periodic_tasks SET next_run = 42 WHERE name = "
       "'moved'; END");

  ASSERT_TRUE(run_periodic_step(*state, now).ok());
  EXPECT_EQ(jobs_of("hourly"), 0);
  EXPECT_EQ(task("hourly").next_run, kNoon);
  EXPECT_EQ(task("hourly").last_run, kNoon - kHour);
  EXPECT_EQ(task("moved").next_run, 42);

  exec("DROP TRIGGER refuse_jobs");
  exec("DROP TRIGGER move_schedule");
  ASSERT_TRUE(run_periodic_step(*state, now + 1000).ok());
  ASSERT_EQ(jobs_of("hourly"), 1);
  EXPECT_EQ(load(scalar("SELECT id FROM jobs WHERE task_name = 'tasks.hourly'")).unique_key,
            "periodic:hourly:" + std::to_string(kNoon));
  EXPECT_EQ(task("hourly").next_run, kNoon + kHour);
}

// When the step looks again: at the earliest next run of an enabled
// schedule still to come, a second later at the latest (a schedule
// registered or resumed elsewhere meanwhile); a run that cannot fire holds
// back neither the look nor the schedules behind it.
TEST_F(PeriodicStep, TheNextLookComesWithTheEarliestRunAndWithinASecond) {
  const std::int64_t now = kNoon + 3250;
  struct Schedule {
    const char* name;
    const char* cron;
    std::int64_t next_run;
    bool enabled;
  };
  struct Case {
    const char* name;
    std::vector<Schedule> schedules;
    bool fires;
    std::int64_t look_at;
  };
  const std::vector<Case> cases = {
      {"no schedule", {}, false, now + 1000},
      {"only a paused one", {{"paused", "* * * * * *", now - 10, false}}, false, now + 1000},
      {"the next run in an hour", {{"hourly", "0 0 * * * *", kNoon + kHour, true}}, false, now + 1000},
      {"one due within the second", {{"sooner", "* * * * * *", now + 300, true}}, false, now + 300},
      {"a paused one sooner", {{"sooner", "* * * * * *", now + 300, true}, {"paused", "* * * * * *", now + 5, false}},
       false, now + 300},
      {"one due now, next on the next second", {{"secondly", "* * * * * *", now - 250, true}}, true, kNoon + 4000},
      {"one due now, next in an hour", {{"hourly", "0 0 * * * *", now - 250, true}}, true, now + 1000},
      {"one whose next run cannot be computed", {{"broken", "0 */5 * * *", now - 250, true}}, false, now + 1000},
      {"a broken one before one due within the second",
       {{"broken", "0 */5 * * *", now - 250, true}, {"sooner", "* * * * * *", now + 300, true}}, false, now + 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM periodic_tasks");
    for (const Schedule& schedule : c.schedules) {
      add(schedule.name, schedule.cron, schedule.next_run, std::nullopt, schedule.enabled);
    }
    auto state = make_state({"periodic-q"});
    state->periodic_check_at = 1;  // a look replaces what the last one set
    auto fired = run_periodic_step(*state, now);
    ASSERT_TRUE(fired.ok());
    EXPECT_EQ(*fired, c.fires);
    EXPECT_EQ(state->periodic_check_at, c.look_at);
  }
}

// Schedules of two namespaces and of none, all due: the step of each
// namespace's scheduler fires its own alone, and their jobs carry it; its
// next look waits for its own schedules, not for a sooner one of another
// namespace. A due run of another namespace handed to a scheduler is
// neither moved nor enqueued.
TEST_F(PeriodicStep, EachSchedulerFiresTheSchedulesOfItsOwnNamespace) {
  const std::int64_t now = kNoon + 3250;
  add("plain", "0 0 * * * *", kNoon);
  add("tenant-a", "0 0 * * * *", kNoon, std::nullopt, true, "a");
  add("tenant-b", "* * * * * *", now + 100, std::nullopt, true, "b");

  auto b = make_state({"periodic-q"}, {}, "b");
  ASSERT_TRUE(run_periodic_step(*b, now).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 0);
  EXPECT_EQ(b->periodic_check_at, now + 100);
  const PeriodicTaskRecord of_a = task("tenant-a", "a");
  EXPECT_FALSE(fire_due_periodic(*b, of_a, now));
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 0);
  EXPECT_EQ(task("tenant-a", "a").next_run, kNoon);

  struct Case {
    std::optional<std::string> namespace_;
    const char* fired;
  };
  for (const Case& c : {Case{"a", "tenant-a"}, Case{std::nullopt, "plain"}}) {
    SCOPED_TRACE(c.fired);
    auto state = make_state({"periodic-q"}, {}, c.namespace_);
    auto ran = run_periodic_step(*state, now);
    ASSERT_TRUE(ran.ok());
    EXPECT_TRUE(*ran);
    ASSERT_EQ(jobs_of(c.fired), 1);
    const Job job = load(scalar(std::string("SELECT id FROM jobs WHERE task_name = 'tasks.") + c.fired + "'"));
    EXPECT_EQ(job.namespace_, c.namespace_);
    EXPECT_EQ(task(c.fired, c.namespace_).next_run, kNoon + kHour);
    // The next look waits for its own schedules alone: b's, due sooner, is
    // none of its business.
    EXPECT_EQ(state->periodic_check_at, now + 1000);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 2);
  EXPECT_EQ(jobs_of("tenant-b"), 0);
}

// A schedule stored before schedules recorded their namespace is fired by
// the scheduler of whichever namespace reaches its run first, the job going
// to that scheduler's namespace, and once only: another scheduler that read
// the same run finds it moved on. The next run goes where its firer is.
TEST_F(PeriodicStep, AnEarlierScheduleIsFiredIntoTheNamespaceOfTheSchedulerThatFiresIt) {
  const std::int64_t now = kNoon + 3250;
  exec("INSERT INTO periodic_tasks (name, task_name, cron_expr, queue, enabled, next_run) "
       "VALUES ('earlier', 'tasks.earlier', '0 0 * * * *', 'periodic-q', 1, " +
       std::to_string(kNoon) + ")");
  auto a = make_state({"periodic-q"}, {}, "a");
  auto b = make_state({"periodic-q"}, {}, "b");
  const PeriodicTaskRecord read_by_b = task("earlier", "b");
  EXPECT_FALSE(read_by_b.namespace_recorded);

  auto ran = run_periodic_step(*a, now);
  ASSERT_TRUE(ran.ok());
  EXPECT_TRUE(*ran);
  EXPECT_FALSE(fire_due_periodic(*b, read_by_b, now));
  ASSERT_EQ(jobs_of("earlier"), 1);
  EXPECT_EQ(load(scalar("SELECT id FROM jobs WHERE task_name = 'tasks.earlier'")).namespace_, "a");

  const std::int64_t next_hour = kNoon + kHour + 10;
  ran = run_periodic_step(*b, next_hour);
  ASSERT_TRUE(ran.ok());
  EXPECT_TRUE(*ran);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE task_name = 'tasks.earlier' AND namespace = 'b'"), 1);
  const PeriodicTaskRecord after = task("earlier", std::nullopt);
  EXPECT_FALSE(after.namespace_recorded);
  EXPECT_EQ(after.next_run, kNoon + 2 * kHour);
}

}  // namespace
}  // namespace drovek::scheduler
