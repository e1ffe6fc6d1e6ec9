#include "core/scheduler/maintenance_reap.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/scheduler/job_result.hpp"
#include "core/scheduler/result_handler.hpp"
#include "core/storage/dispatch/claims.hpp"
#include "core/storage/dispatch/coordination.hpp"
#include "core/storage/dispatch/maintenance.hpp"
#include "core/storage/dispatch/registry.hpp"
#include "core/time.hpp"

namespace drovek::scheduler {

namespace {

constexpr std::string_view kTarget = "drovek::scheduler::maintenance";
constexpr std::string_view kSchedulerTarget = "drovek::scheduler";
// A claim older than this belongs to no job that still needs it.
constexpr std::int64_t kStaleClaimAgeMs = 3'600'000;
// A worker is live while its last heartbeat is at most this old.
// How long a running job may be without an execution claim before recovery
// takes it: far longer than the step between the claim and its execution
// claim ever takes.
constexpr std::int64_t kUnclaimedGraceMs = 30'000;

// Failures as a pool would report them: no wall time, and worth a retry.
FailureResult timeout_result(const Job& job) {
  return FailureResult{job.id,          job.task_name, fmt::format("job timed out after {}ms", job.timeout_ms),
                       job.retry_count, job.max_retries, 0, true, true};
}

FailureResult orphan_result(const Job& job, const std::string& dead_owner) {
  // A job without any claim lost its worker between its claim and its
  // execution claim; there is no owner to name.
  std::string error = dead_owner.empty() ? "no worker holds the job's execution claim; recovering in-flight job"
                                         : fmt::format("worker {} died; recovering in-flight job", dead_owner);
  return FailureResult{job.id, job.task_name, std::move(error), job.retry_count, job.max_retries, 0, true, false};
}

template <class T>
void warn_on_error(const Result<T>& outcome, std::string_view operation) {
  if (!outcome.ok()) log::warn(kTarget, "{} error: {}", operation, outcome.error().to_string());
}

// The workers whose heartbeat is fresh, and this one: the holders whose jobs
// the sweeps leave alone.
Result<std::vector<std::string>> live_workers(SchedulerState& state, std::int64_t now) {
  DROVEK_TRY_ASSIGN(auto live, storage_list_live_worker_ids(state.storage, sat_sub(now, kWorkerLivenessMs)));
  live.push_back(state.scheduler_id);
  return live;
}

// Only jobs no live worker holds: a live worker stops its own overrunning
// jobs where they run (the pools enforce time-outs), and failing one here
// would start it again while it still runs. False when the sweep stopped
// on an error: orphan recovery then waits for the next reap, since the
// store just failed under it.
bool fail_timed_out_jobs(SchedulerState& state, const std::vector<std::string>& live, std::int64_t now) {
  auto running = storage_list_running_jobs(state.storage, now, live, state.namespace_);
  if (!running.ok()) {
    log::error(kSchedulerTarget, "reap error: {}", running.error().to_string());
    return false;
  }
  for (const Job& job : *running) {
    if (state.unstored_outcomes.contains(job.id)) continue;  // it ended here; its outcome waits to be stored
    auto finalized = finalize_result(state, timeout_result(job));
    if (!finalized.ok()) {
      log::error(kSchedulerTarget, "reap error: {}", finalized.error().to_string());
      return false;
    }
  }
  return true;
}

// Only the scheduler whose claim move succeeds fails an orphan, so two
// schedulers reaping the same store never both finalize one job. A job with
// no claim is taken by recording one.
void recover_orphaned_jobs(SchedulerState& state, const std::vector<std::string>& live, std::int64_t now) {
  auto orphans = storage_find_unclaimed_running_jobs(state.storage, live, sat_sub(now, kUnclaimedGraceMs),
                                                     state.namespace_);
  if (!orphans.ok()) {
    log::warn(kTarget, "recover_orphaned_jobs error: {}", orphans.error().to_string());
    return;
  }
  for (const ClaimedJob& orphan : *orphans) {
    if (state.unstored_outcomes.contains(orphan.job.id)) continue;
    auto moved = orphan.owner.empty()
                     ? storage_claim_execution(state.storage, orphan.job.id, state.scheduler_id)
                     : storage_reclaim_execution(state.storage, orphan.job.id, orphan.owner, state.scheduler_id);
    if (!moved.ok()) {
      log::warn(kTarget, "reclaim_execution failed for {}: {}", orphan.job.id, moved.error().to_string());
      continue;
    }
    if (!*moved) continue;
    auto finalized = finalize_result(state, orphan_result(orphan.job, orphan.owner));
    if (!finalized.ok()) {
      log::warn(kTarget, "recover_orphaned_jobs: handle_result failed for {}: {}", orphan.job.id,
                finalized.error().to_string());
    }
  }
}

}  // namespace

void run_reap_step(SchedulerState& state, std::int64_t now) {
  warn_on_error(storage_expire_pending_jobs(state.storage, now, state.namespace_), "expire_pending_jobs");
  warn_on_error(storage_reap_expired_locks(state.storage, now), "reap_expired_locks");
  warn_on_error(storage_purge_execution_claims(state.storage, sat_sub(now, kStaleClaimAgeMs)),
                "purge_execution_claims");
  auto live = live_workers(state, now);
  if (!live.ok()) {
    log::warn(kTarget, "recover_orphaned_jobs error: {}", live.error().to_string());
    return;
  }
  if (fail_timed_out_jobs(state, *live, now)) recover_orphaned_jobs(state, *live, now);
}

void recover_previous_run(SchedulerState& state) {
  auto held = storage_list_running_jobs_claimed_by(state.storage, state.scheduler_id, state.namespace_);
  if (!held.ok()) {
    log::warn(kTarget, "recover_previous_run error: {}", held.error().to_string());
    return;
  }
  for (const Job& job : *held) {
    auto finalized = finalize_result(state, orphan_result(job, state.scheduler_id));
    if (!finalized.ok()) {
      log::warn(kTarget, "recover_previous_run: handle_result failed for {}: {}", job.id,
                finalized.error().to_string());
    }
  }
}

}  // namespace drovek::scheduler
