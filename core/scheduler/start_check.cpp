#include "core/scheduler/start_check.hpp"

#include "core/log.hpp"
#include "core/scheduler/in_flight.hpp"
#include "core/scheduler/liveness.hpp"
#include "core/scheduler/worker_dispatch.hpp"
#include "core/storage/dispatch/claims.hpp"

namespace drovek::scheduler {

namespace {

constexpr const char* kTarget = "drovek::scheduler::poller";

void let_go(SchedulerState& state, const std::string& job_id, const ExecutionClaim& claim) {
  state.held_claims.release(job_id, claim.token);
  in_flight_release_and_wake(state, job_id);
}

void let_go_taken_back(SchedulerState& state, const std::string& job_id, const ExecutionClaim& claim) {
  log::warn(kTarget, "job {} was taken back from this worker before it started; it is not run here", job_id);
  let_go(state, job_id, claim);
}

// The store could not say: the job goes back unstarted. One the store
// cannot take back either is held here no more, so that the claims check
// finds it held under this worker's claim but run by none, and puts it back.
void give_back_unvouched(SchedulerState& state, const std::string& job_id, const ExecutionClaim& claim,
                         const CoreError& error) {
  if (error.store_unreachable()) state.liveness_lapses.lapsed();
  log::warn(kTarget, "could not check the claim of job {} before starting it; it goes back to the queue: {}", job_id,
            error.to_string());
  if (Status back = rollback_claim(state, job_id, claim, state.clock->now_ms()); !back) {
    log::warn(kTarget, "could not put back job {}; the claims check will: {}", job_id, back.error().to_string());
  }
  let_go(state, job_id, claim);
}

}  // namespace

StartDecision start_decision(const std::optional<HeldClaims::Entry>& held, std::int64_t heartbeat_at,
                             std::int64_t now, std::uint64_t lapses_now) {
  if (!held || held->taken_back) return StartDecision::LetGo;
  if (claim_is_fresh(held->claimed_at, held->lapses_at_claim, heartbeat_at, now, lapses_now)) {
    return StartDecision::Start;
  }
  return StartDecision::AskStore;
}

bool store_gives(const std::vector<ClaimedJob>& claims, const std::string& job_id, const std::string& token) {
  for (const ClaimedJob& claimed : claims) {
    if (claimed.job.id == job_id && claimed.token == token) return true;
  }
  return false;
}

bool claim_vouched_for(SchedulerState& state, const DispatchedJob& dispatched) {
  const std::string& job_id = dispatched.job.id;
  if (!dispatched.claim) {
    // Nothing a worker dispatches goes without its claim; such a job runs
    // under no claim anyone could check.
    log::error(kTarget, "job {} came to start without its claim; it is not run here", job_id);
    in_flight_release_and_wake(state, job_id);
    return false;
  }
  const ExecutionClaim& claim = *dispatched.claim;
  const auto decision = start_decision(state.held_claims.entry(job_id, claim.token),
                                       state.heartbeat_landed.taken_at(), state.clock->now_ms(),
                                       state.liveness_lapses.seen());
  if (decision == StartDecision::AskStore) {
    auto claims = storage_list_held_claims(state.storage, state.scheduler_id, state.namespace_);
    if (!claims) {
      give_back_unvouched(state, job_id, claim, claims.error());
      return false;
    }
    if (!store_gives(*claims, job_id, claim.token)) {
      let_go_taken_back(state, job_id, claim);
      return false;
    }
  }
  // Found taken back by the claims check meanwhile, or let go of already.
  if (decision == StartDecision::LetGo || !state.held_claims.start(job_id, claim.token)) {
    let_go_taken_back(state, job_id, claim);
    return false;
  }
  return true;
}

}  // namespace drovek::scheduler
