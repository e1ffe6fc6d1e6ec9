#include "core/scheduler/maintenance_periodic.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/log.hpp"
#include "core/scheduler/cron.hpp"
#include "core/storage/dispatch/jobs.hpp"
#include "core/storage/dispatch/registry.hpp"

namespace drovek::scheduler {

namespace {

constexpr std::string_view kTarget = "drovek::scheduler::maintenance";

// The longest the step waits between looks: a schedule another process
// registers, resumes or moves earlier is seen within it.
constexpr std::int64_t kLookEveryMs = 1000;

// The job of one due run, keyed by the task's name and the run's scheduled
// instant: every scheduler that reaches the same run builds the same key,
// whenever its tick happens to fall.
NewJob periodic_job(const PeriodicTaskRecord& task, const SchedulerState& state, std::int64_t now) {
  NewJob job;
  job.queue = task.queue;
  job.task_name = task.task_name;
  job.payload = task.args.value_or(Bytes{});
  job.priority = 0;
  job.max_retries = 3;
  job.timeout_ms = 300'000;
  job.scheduled_at = now;
  job.unique_key = fmt::format("periodic:{}:{}", task.name, task.next_run);
  // The run's job belongs where its schedule does; the step reads only the
  // schedules of its own namespace, so this is the worker's too. One of no
  // namespace known is fired by the workers of every namespace, each run's
  // job going to the firing worker's, as before schedules recorded theirs.
  job.namespace_ = task.namespace_recorded ? task.namespace_ : state.namespace_;
  return job;
}

Result<std::int64_t> next_run(const PeriodicTaskRecord& task, std::int64_t now) {
  if (task.timezone) return next_run_after_tz(task.cron_expr, now, *task.timezone);
  return next_run_after(task.cron_expr, now);
}

}  // namespace

bool fire_due_periodic(SchedulerState& state, const PeriodicTaskRecord& task, std::int64_t now) {
  // The due read may return a record that another scheduler has moved on
  // since the index said it was due (Redis reads the index, then the
  // records). Its next run has not come: claiming it now would enqueue that
  // run early and leave the schedule on it, so it would be enqueued again
  // when it comes.
  if (task.next_run > now) return false;
  auto next = next_run(task, now);
  if (!next.ok()) {
    log::error(kTarget, "failed to compute next run for '{}': {}", task.name, next.error().to_string());
    return false;
  }
  // The unique key only holds off a second job while the first is pending or
  // running; a scheduler that read this run as due after its job finished
  // would enqueue it again. Claiming the run by moving the schedule first
  // leaves exactly one scheduler to enqueue it.
  auto claimed = storage_advance_periodic(state.storage, task.name, state.namespace_, task.next_run, now, *next);
  if (!claimed.ok()) {
    log::error(kTarget, "failed to update schedule for '{}': {}", task.name, claimed.error().to_string());
    return false;
  }
  if (!*claimed) return false;
  auto stored = storage_enqueue_unique(state.storage, periodic_job(task, state, now));
  if (stored.ok()) return true;
  log::error(kTarget, "failed to enqueue periodic task '{}': {}", task.name, stored.error().to_string());
  // Hand the run back, unless the schedule moved on meanwhile (re-registered,
  // say), so that the next step retries it under the same key.
  auto restored =
      storage_advance_periodic(state.storage, task.name, state.namespace_, *next, task.last_run, task.next_run);
  if (!restored.ok())
    log::error(kTarget, "failed to update schedule for '{}': {}", task.name, restored.error().to_string());
  return false;
}

Result<bool> run_periodic_step(SchedulerState& state, std::int64_t now) {
  // A look reads the earliest next run from the indexes of the namespace's
  // schedules and of those of no namespace known, and the due schedules
  // only when one has come, from that run to now: neither read costs
  // anything per schedule that is not due, nor per schedule of another
  // namespace, which only that namespace's workers fire.
  const auto failed = [&](const CoreError& error) {
    log::error("drovek::scheduler", "periodic check error: {}", error.to_string());
    // Looked for again at the counter's pace, which keeps an outage's log
    // to a line every few seconds.
    state.periodic_check_at.reset();
  };
  auto earliest = storage_next_periodic_run(state.storage, state.namespace_, std::numeric_limits<std::int64_t>::min());
  if (!earliest.ok()) {
    failed(earliest.error());
    return false;
  }
  bool fired = false;
  if (*earliest && **earliest <= now) {
    auto due = storage_due_periodic(state.storage, state.namespace_, **earliest, now);
    if (!due.ok()) {
      failed(due.error());
      return false;
    }
    for (const PeriodicTaskRecord& task : *due) fired = fire_due_periodic(state, task, now) || fired;
    // Past the runs of this look: one that could not fire is looked at
    // again within the second, not sooner.
    earliest = storage_next_periodic_run(state.storage, state.namespace_, now);
    if (!earliest.ok()) {
      failed(earliest.error());
      return fired;
    }
  }
  // The next look comes when the earliest run does, and within the second
  // at the latest, so that a schedule registered, resumed or moved earlier
  // by another process is seen in time.
  state.periodic_check_at = now + kLookEveryMs;
  if (*earliest) state.periodic_check_at = std::min(*state.periodic_check_at, **earliest);
  return fired;
}

}  // namespace drovek::scheduler
