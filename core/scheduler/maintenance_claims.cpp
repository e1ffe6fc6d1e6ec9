#include "core/scheduler/maintenance_claims.hpp"

#include "core/log.hpp"
#include "core/scheduler/start_check.hpp"
#include "core/storage/dispatch/claims.hpp"
#include "core/time.hpp"

namespace drovek::scheduler {

namespace {

constexpr std::string_view kTarget = "drovek::scheduler::maintenance";

// Whether the claim belongs to no run of this scheduler: neither held here
// under its token, nor the claim of an outcome still waiting to be stored,
// nor made a moment ago.
bool unheld(const SchedulerState& state, const ClaimedJob& claimed, std::int64_t now) {
  if (state.held_claims.holds(claimed.job.id, claimed.token)) return false;
  if (state.unstored_outcomes.contains(claimed.job.id)) return false;
  return claimed.claimed_at < sat_sub(now, kClaimsCheckGraceMs);
}

// The other way round: jobs held here, not started yet, whose claims the
// store no longer gives this worker were taken back (this worker looked
// dead for a while) and run elsewhere. They are marked, so that the pool
// lets go of them, unstarted, when they come to start.
void mark_taken_back(SchedulerState& state, const std::vector<ClaimedJob>& claims, std::int64_t now) {
  for (const HeldClaims::Unstarted& held : state.held_claims.unstarted()) {
    if (held.claimed_at >= sat_sub(now, kClaimsCheckGraceMs)) continue;
    if (store_gives(claims, held.job_id, held.token)) continue;
    if (state.held_claims.mark_taken_back(held.job_id, held.token)) {
      log::warn(kTarget, "job {} held here was taken back from this worker; it will not be started here",
                held.job_id);
    }
  }
}

}  // namespace

std::size_t run_claims_check(SchedulerState& state, std::int64_t now) {
  if (now < state.claims_check_at) return 0;
  state.claims_check_at = sat_add(now, kClaimsCheckIntervalMs);
  auto claims = storage_list_held_claims(state.storage, state.scheduler_id, state.namespace_);
  if (!claims.ok()) {
    if (claims.error().store_unreachable()) state.liveness_lapses.lapsed();
    state.claims_check_errors.failed(claims.error().to_string());
    return 0;
  }
  state.claims_check_errors.cleared();
  mark_taken_back(state, *claims, now);
  std::size_t returned = 0;
  for (const ClaimedJob& claimed : *claims) {
    if (!unheld(state, claimed, now)) continue;
    // Only while the job is still under that very claim: an outcome or a
    // sweep that moved it meanwhile wins.
    const ExecutionClaim claim{state.scheduler_id, claimed.token};
    Status back = storage_unclaim_job(state.storage, claimed.job.id, now, claim);
    if (!back) {
      const ErrorKind kind = back.error().kind();
      if (kind != ErrorKind::JobTakenBack && kind != ErrorKind::JobNotFound) {
        log::warn(kTarget, "could not put back job {}, held under this worker's claim but run by none here: {}",
                  claimed.job.id, back.error().to_string());
      }
      continue;
    }
    log::warn(kTarget,
              "job {} was held under this worker's claim but runs nowhere here (a claim whose answer was lost); "
              "put back in queue '{}'",
              claimed.job.id, claimed.job.queue);
    ++returned;
  }
  return returned;
}

}  // namespace drovek::scheduler
