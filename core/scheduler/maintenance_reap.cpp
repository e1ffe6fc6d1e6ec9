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
#include "core/uuid.hpp"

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

// Failures as a pool would report them: no wall time, and worth a retry;
// each stored under the claim the sweep found the job under, so that it
// changes nothing once the job has moved on (another sweep got there
// first, or the former owner's outcome came in), and a try of the former
// owner that ends later changes nothing either.
FailureResult timeout_result(const Job& job, ExecutionClaim claim) {
  FailureResult result{job.id,          job.task_name,   fmt::format("job timed out after {}ms", job.timeout_ms),
                       job.retry_count, job.max_retries, 0, true, true};
  result.claim = std::move(claim);
  return result;
}

FailureResult orphan_result(const Job& job, const std::string& dead_owner, ExecutionClaim claim) {
  // A job without any claim lost its worker between its claim and its
  // execution claim; there is no owner to name.
  std::string error = dead_owner.empty() ? "no worker holds the job's execution claim; recovering in-flight job"
                                         : fmt::format("worker {} died; recovering in-flight job", dead_owner);
  FailureResult result{job.id, job.task_name, std::move(error), job.retry_count, job.max_retries, 0, true, false};
  result.claim = std::move(claim);
  return result;
}

// The claim a sweep stores its failure of the job under: the one it found,
// or, for a job that has none, one it records for itself (none when
// another sweep recorded one first).
Result<std::optional<ExecutionClaim>> sweep_claim(SchedulerState& state, const ClaimedJob& found) {
  if (!found.owner.empty()) return std::optional(ExecutionClaim{found.owner, found.token});
  const ExecutionClaim claim{state.scheduler_id, uuid_v7()};
  DROVEK_TRY_ASSIGN(const bool made, storage_claim_execution(state.storage, found.job.id, claim));
  if (!made) return std::optional<ExecutionClaim>{};
  return std::optional(claim);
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
  for (const ClaimedJob& timed_out : *running) {
    const Job& job = timed_out.job;
    if (state.unstored_outcomes.contains(job.id)) continue;  // it ended here; its outcome waits to be stored
    auto claim = sweep_claim(state, timed_out);
    if (!claim.ok()) {
      log::error(kSchedulerTarget, "reap error: {}", claim.error().to_string());
      return false;
    }
    if (!*claim) continue;
    auto finalized = finalize_result(state, timeout_result(job, std::move(**claim)));
    // Another sweep, or the owner's own outcome, moved the job first.
    if (!finalized.ok() && finalized.error().kind() == ErrorKind::JobTakenBack) continue;
    if (!finalized.ok()) {
      log::error(kSchedulerTarget, "reap error: {}", finalized.error().to_string());
      return false;
    }
  }
  return true;
}

// Only the scheduler whose failure finds the job still under the claim it
// read fails an orphan, so two schedulers reaping the same store never both
// finalize one job. A job with no claim is taken by recording one.
void recover_orphaned_jobs(SchedulerState& state, const std::vector<std::string>& live, std::int64_t now) {
  auto orphans = storage_find_unclaimed_running_jobs(state.storage, live, sat_sub(now, kUnclaimedGraceMs),
                                                     state.namespace_);
  if (!orphans.ok()) {
    log::warn(kTarget, "recover_orphaned_jobs error: {}", orphans.error().to_string());
    return;
  }
  for (const ClaimedJob& orphan : *orphans) {
    if (state.unstored_outcomes.contains(orphan.job.id)) continue;
    auto claim = sweep_claim(state, orphan);
    if (!claim.ok()) {
      log::warn(kTarget, "claim_execution failed for {}: {}", orphan.job.id, claim.error().to_string());
      continue;
    }
    if (!*claim) continue;
    auto finalized = finalize_result(state, orphan_result(orphan.job, orphan.owner, std::move(**claim)));
    if (!finalized.ok() && finalized.error().kind() != ErrorKind::JobTakenBack) {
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
  warn_on_error(storage_restore_counts(state.storage), "restore_counts");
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
  for (const ClaimedJob& claimed : *held) {
    const Job& job = claimed.job;
    auto finalized =
        finalize_result(state, orphan_result(job, state.scheduler_id, ExecutionClaim{claimed.owner, claimed.token}));
    if (!finalized.ok() && finalized.error().kind() != ErrorKind::JobTakenBack) {
      log::warn(kTarget, "recover_previous_run: handle_result failed for {}: {}", job.id,
                finalized.error().to_string());
    }
  }
}

}  // namespace drovek::scheduler
