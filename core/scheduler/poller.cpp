#include "core/scheduler/poller.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/log.hpp"
#include "core/scheduler/admission.hpp"
#include "core/scheduler/codel_shed.hpp"
#include "core/scheduler/in_flight.hpp"
#include "core/scheduler/jitter.hpp"
#include "core/scheduler/paused_cache.hpp"
#include "core/scheduler/worker_dispatch.hpp"
#include "core/storage/dispatch/claims.hpp"
#include "core/uuid.hpp"

namespace drovek::scheduler {
namespace {

constexpr const char* kSchedulerTarget = "drovek::scheduler";

// Puts a claimed job back; one the store could not be reached for is kept
// for the next pass.
void put_back_or_keep(SchedulerState& state, std::string id, const ExecutionClaim& claim, std::int64_t due) {
  auto rolled = rollback_claim(state, id, claim, due);
  if (rolled) return;
  log::error(kSchedulerTarget, "scheduler error: {}", rolled.error().to_string());
  if (rolled.error().store_unreachable()) state.unreturned_claims.add({std::move(id), claim, due});
}

// The jobs earlier passes could not put back go back first; while the
// store still cannot take them, nothing more is claimed.
Status put_back_unreturned(SchedulerState& state) {
  std::vector<UnreturnedClaims::Entry> entries = state.unreturned_claims.take_all();
  std::optional<CoreError> failure;
  for (UnreturnedClaims::Entry& entry : entries) {
    if (failure) {
      state.unreturned_claims.add(std::move(entry));
      continue;
    }
    auto rolled = rollback_claim(state, entry.job_id, entry.claim, entry.due);
    if (rolled) continue;
    failure = rolled.error();
    if (rolled.error().store_unreachable()) state.unreturned_claims.add(std::move(entry));
  }
  if (failure) return std::move(*failure);
  return {};
}

// The claimed jobs this pass still answers for. Whatever is left open when
// the pass ends goes back to Pending with the claim-error delay.
class ClaimLedger {
 public:
  ClaimLedger(SchedulerState& state, ExecutionClaim claim, std::int64_t now)
      : state_(state), claim_(std::move(claim)), now_(now) {}
  ClaimLedger(const ClaimLedger&) = delete;
  ClaimLedger& operator=(const ClaimLedger&) = delete;
  ~ClaimLedger() {
    for (const auto& id : order_) {
      if (open_.contains(id)) put_back_or_keep(state_, id, claim_, put_back_at(now_, kClaimErrorDelayMs));
    }
  }

  void claimed(const std::vector<Job>& jobs) {
    for (const auto& job : jobs) {
      order_.push_back(job.id);
      open_.insert(job.id);
    }
  }
  void settle(const std::string& id) { open_.erase(id); }

 private:
  SchedulerState& state_;
  const ExecutionClaim claim_;
  const std::int64_t now_;
  std::vector<std::string> order_;
  std::unordered_set<std::string> open_;
};

// Each pass claims under a claim of its own, which every outcome of its
// jobs names. The lapse count is read before the claim is made: a lapse
// that comes while it is made counts against it.
struct PassClaim {
  ExecutionClaim claim;
  std::uint64_t lapses = 0;
};

PassClaim pass_claim(const SchedulerState& state) {
  return {{state.scheduler_id, uuid_v7()}, state.liveness_lapses.seen()};
}

// Holds the job under the pass's claim. A job still held here under an
// earlier claim whose try has ended here (its result came in) was queued
// again by that try's outcome, a retry due at once, and claimed before the
// outcome let go of its claim: the new claim takes the old one's place (the
// outcome names its own). False while the earlier try may still run here.
bool hold(SchedulerState& state, const std::string& job_id, const std::string& token, std::int64_t claimed_at,
          std::uint64_t lapses) {
  if (state.held_claims.hold(job_id, token, claimed_at, lapses)) return true;
  if (in_flight_may_run(state, job_id)) return false;
  if (const auto earlier = state.held_claims.token_of(job_id)) state.held_claims.release(job_id, *earlier);
  return state.held_claims.hold(job_id, token, claimed_at, lapses);
}

// Holds each claimed job under the pass's claim, and answers those to run.
// A job that cannot be held has a try still running here that
// was taken back from this worker and queued again meanwhile: this claim of
// it goes back at once, so that no second body of the job runs beside the
// first; it is claimed again once that try has ended. One that cannot go
// back is left to the claims check.
// Each is held as claimed at the pass's start, which is earlier than the
// store made the claim, so never younger than it is.
std::vector<Job> hold_claimed(SchedulerState& state, const PassClaim& pass, std::vector<Job> jobs, std::int64_t now) {
  const ExecutionClaim& claim = pass.claim;
  std::vector<Job> held;
  held.reserve(jobs.size());
  for (Job& job : jobs) {
    if (hold(state, job.id, claim.token, now, pass.lapses)) {
      held.push_back(std::move(job));
      continue;
    }
    const std::int64_t due = put_back_at(now, kConcurrencyCapDelayMs);
    if (Status back = storage_unclaim_job(state.storage, job.id, due, claim); !back) {
      log::warn(kSchedulerTarget, "could not put back job {}, whose earlier try still runs here: {}", job.id,
                back.error().to_string());
    }
  }
  return held;
}

// A job shed is dead-lettered with its claim: neither the pass nor this
// scheduler answers for it any more.
void settle_shed(SchedulerState& state, const ExecutionClaim& claim, const std::vector<std::string>& shed,
                 ClaimLedger& ledger) {
  for (const auto& id : shed) {
    ledger.settle(id);
    state.held_claims.release(id, claim.token);
  }
}

PollOutcome fail_pass(SchedulerState& state, const CoreError& error) {
  if (error.store_unreachable()) state.liveness_lapses.lapsed();
  state.poll_errors.failed(error.to_string());
  return PollOutcome::Failed;
}

PollOutcome outcome_of(bool did_work) { return did_work ? PollOutcome::Work : PollOutcome::Idle; }

// The road of one claimed job, whose execution claim was recorded with the
// claim: admission, then dispatch. A job the gate defers goes back with its
// claim released; one it drops is dead-lettered, which releases the claim
// with the move.
Result<bool> admit_and_dispatch(SchedulerState& state, Job& job, const ExecutionClaim& claim, std::int64_t now,
                                PassCounts& counts, BreakerPass& breakers, DispatchSender& sender,
                                ClaimLedger& ledger) {
  const std::string id = job.id;
  DROVEK_TRY_ASSIGN(auto decision, admission_gate(state, job, &breakers));
  if (const auto* defer = std::get_if<Defer>(&decision)) {
    counts.release(job.task_name, job.queue);
    DROVEK_TRY(rollback_claim(state, id, claim, put_back_at(now, defer->delay_ms)));
    ledger.settle(id);
    return false;
  }
  if (const auto* drop = std::get_if<Drop>(&decision)) {
    counts.release(job.task_name, job.queue);
    DROVEK_TRY(rate_limit_shed(state, job, drop->message));
    ledger.settle(id);
    state.held_claims.release(id, claim.token);
    return true;
  }
  DROVEK_TRY_ASSIGN(const bool sent, dispatch_to_worker(state, job, claim, now, counts, sender));
  ledger.settle(id);
  return sent;
}

void wake_on_refill(SchedulerState& state, const DispatchSender& sender) {
  const std::uint64_t fill = std::min<std::uint64_t>(state.config.batch_size, sender.capacity());
  state.finishes_before_refill.store(std::max<std::uint64_t>(fill / 2, 1));
}

PollOutcome poll_single(SchedulerState& state, DispatchSender& sender, const std::vector<std::string>& active,
                        std::int64_t now) {
  if (state.config.in_flight_cap && state.in_flight.size() >= *state.config.in_flight_cap) return PollOutcome::Idle;
  if (sender.free_slots() == 0) {
    wake_on_refill(state, sender);
    return PollOutcome::Idle;
  }

  const PassClaim pass = pass_claim(state);
  const ExecutionClaim& claim = pass.claim;
  auto claimed = storage_claim_next(state.storage, active, now, state.namespace_, state.lifo_queues, claim);
  if (!claimed) return fail_pass(state, claimed.error());
  if (!claimed->has_value()) return PollOutcome::Idle;
  std::vector<Job> one;
  one.push_back(std::move(**claimed));
  std::vector<Job> jobs = hold_claimed(state, pass, std::move(one), now);
  if (jobs.empty()) return PollOutcome::Idle;

  ClaimLedger ledger(state, claim, now);
  ledger.claimed(jobs);
  std::vector<std::string> shed;
  auto kept = codel_shed(state, std::move(jobs), now, shed);
  settle_shed(state, claim, shed, ledger);
  if (!kept) return fail_pass(state, kept.error());
  if (kept->empty()) return PollOutcome::Idle;

  PassCounts counts;
  BreakerPass breakers(state.storage);
  auto result = admit_and_dispatch(state, kept->front(), claim, now, counts, breakers, sender, ledger);
  if (!result) return fail_pass(state, result.error());
  return outcome_of(*result);
}

PollOutcome poll_batch(SchedulerState& state, DispatchSender& sender, const std::vector<std::string>& active,
                       std::int64_t now) {
  const std::uint64_t free_slots = sender.free_slots();
  if (free_slots == 0) {
    wake_on_refill(state, sender);
    return PollOutcome::Idle;
  }
  std::uint64_t n = std::min<std::uint64_t>(free_slots, state.config.batch_size);
  if (const auto cap = state.config.in_flight_cap) {
    const std::uint64_t held = state.in_flight.size();
    if (held >= *cap) return PollOutcome::Idle;
    n = std::min(n, *cap - held);
  }

  const PassClaim pass = pass_claim(state);
  const ExecutionClaim& claim = pass.claim;
  auto claimed = storage_claim_batch(state.storage, active, now, state.namespace_, n, state.lifo_queues, claim);
  if (!claimed) return fail_pass(state, claimed.error());
  std::vector<Job> jobs = hold_claimed(state, pass, std::move(*claimed), now);
  if (jobs.empty()) return PollOutcome::Idle;

  ClaimLedger ledger(state, claim, now);
  ledger.claimed(jobs);
  std::vector<std::string> shed;
  auto kept = codel_shed(state, std::move(jobs), now, shed);
  settle_shed(state, claim, shed, ledger);
  if (!kept) return fail_pass(state, kept.error());

  PassCounts counts;
  BreakerPass breakers(state.storage);
  bool did = false;
  std::optional<CoreError> failure;
  for (Job& job : *kept) {
    auto sent = admit_and_dispatch(state, job, claim, now, counts, breakers, sender, ledger);
    if (!sent) {
      // The job goes back with the ledger; the others still go out.
      if (!failure) failure = sent.error();
    } else {
      did = did || *sent;
    }
  }
  // A pass the store failed backs off even when some of its jobs went out.
  if (failure) return fail_pass(state, *failure);
  return outcome_of(did);
}

}  // namespace

void wake_if_refill_due(SchedulerState& state, std::uint64_t finished) {
  std::uint64_t left = state.finishes_before_refill.load();
  while (left > 0 && !state.finishes_before_refill.compare_exchange_weak(left, left - std::min(left, finished))) {
  }
  if (left > 0 && left <= finished) state.signals.raise_wake();
}

PollOutcome poll_once(SchedulerState& state, DispatchSender& sender) {
  if (Status returned = put_back_unreturned(state); !returned) return fail_pass(state, returned.error());
  const std::int64_t now = state.clock->now_ms();
  const std::vector<std::string> active = refresh_paused_cache(state);
  if (active.empty()) return PollOutcome::Idle;
  const PollOutcome outcome =
      state.config.batch_size < 2 ? poll_single(state, sender, active, now) : poll_batch(state, sender, active, now);
  if (outcome != PollOutcome::Failed) state.poll_errors.cleared();
  return outcome;
}

}  // namespace drovek::scheduler
