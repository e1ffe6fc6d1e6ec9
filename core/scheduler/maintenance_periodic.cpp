#include "core/scheduler/maintenance_periodic.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/scheduler/cron.hpp"
#include "core/storage/dispatch/jobs.hpp"
#include "core/storage/dispatch/registry.hpp"

namespace drovek::scheduler {

namespace {

constexpr std::string_view kTarget = "drovek_core::scheduler::maintenance";

// The run of a due task: due now, and keyed by name and instant so that two
// schedulers finding the same run due in the same millisecond store one job.
NewJob periodic_job(const PeriodicTaskRecord& task, const SchedulerState& state, std::int64_t now) {
  NewJob job;
  job.queue = task.queue;
  job.task_name = task.task_name;
  job.payload = task.args.value_or(Bytes{});
  job.priority = 0;
  job.max_retries = 3;
  job.timeout_ms = 300'000;
  job.scheduled_at = now;
  job.unique_key = fmt::format("periodic:{}:{}", task.name, now);
  job.namespace_ = state.namespace_;
  return job;
}

Result<std::int64_t> next_run(const PeriodicTaskRecord& task, std::int64_t now) {
  if (task.timezone) return next_run_after_tz(task.cron_expr, now, *task.timezone);
  return next_run_after(task.cron_expr, now);
}

}  // namespace

Result<bool> run_periodic_step(SchedulerState& state, std::int64_t now) {
  auto due = storage_due_periodic(state.storage, now);
  if (!due.ok()) {
    log::error("drovek_core::scheduler", "periodic check error: {}", due.error().to_string());
    return false;
  }
  for (const PeriodicTaskRecord& task : *due) {
    auto stored = storage_enqueue_unique(state.storage, periodic_job(task, state, now));
    if (!stored.ok()) {
      log::error(kTarget, "failed to enqueue periodic task '{}': {}", task.name, stored.error().to_string());
      continue;
    }
    auto next = next_run(task, now);
    if (!next.ok()) {
      log::error(kTarget, "failed to compute next run for '{}': {}", task.name, next.error().to_string());
      continue;
    }
    auto advanced = storage_advance_periodic(state.storage, task.name, now, *next);
    if (!advanced.ok())
      log::error(kTarget, "failed to update schedule for '{}': {}", task.name, advanced.error().to_string());
  }
  return true;
}

}  // namespace drovek::scheduler
