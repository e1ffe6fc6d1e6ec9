#include "core/scheduler/claimless_results.hpp"

#include <fmt/format.h>

#include <optional>

#include "core/scheduler/jitter.hpp"
#include "core/scheduler/worker_dispatch.hpp"
#include "core/storage/dispatch/claims.hpp"

namespace drovek::scheduler {

namespace {

// What became of the job, told after the fault.
std::string put_back(SchedulerState& state, const std::string& job_id) {
  const std::optional<std::string> token = state.held_claims.token_of(job_id);
  if (!token) return "the job is not held here; the claims check puts it back if this worker's claim still holds it";
  // A little later, not at once: the same fault may come with its next run.
  const std::int64_t due = put_back_at(state.clock->now_ms(), kClaimErrorDelayMs);
  const Status back = storage_unclaim_job(state.storage, job_id, due, ExecutionClaim{state.scheduler_id, *token});
  // Held here no more either way: a claim of this worker the store still
  // keeps is put back by the claims check.
  state.held_claims.release(job_id, *token);
  if (back) return "it goes back to its queue";
  if (back.error().kind() == ErrorKind::JobTakenBack) return "it no longer runs under this worker's claim";
  return fmt::format("it could not be put back now, and the claims check will: {}", back.error().to_string());
}

}  // namespace

CoreError put_back_claimless(SchedulerState& state, const std::string& job_id) {
  return CoreError(ErrorKind::Worker,
                   fmt::format("job {} came back from its run without its claim, an internal fault of the pool "
                               "that ran it: its outcome is not stored, and {}",
                               job_id, put_back(state, job_id)));
}

}  // namespace drovek::scheduler
