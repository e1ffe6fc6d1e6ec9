#pragma once
// The last look before a pool starts a job it holds: the job starts only
// under a claim this worker can still vouch for. A claim taken a moment ago
// under an unbroken heartbeat that reached the store a moment ago needs no
// look at the store; one that may have lapsed since (a third of the
// liveness window past the earlier of the claim and the last heartbeat
// that landed, or a heartbeat lapse or a lost store connection meanwhile)
// is looked up in the store, once. A job the store no longer gives this
// worker, under that claim, was taken back and runs elsewhere: it is let go
// of unstarted, and nothing of it is stored.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler/dispatched_job.hpp"
#include "core/scheduler/held_claims.hpp"
#include "core/scheduler/state.hpp"
#include "core/storage/job_operations.hpp"

namespace drovek::scheduler {

enum class StartDecision {
  Start,     // the claim is beyond doubt
  AskStore,  // it may have lapsed: the store decides
  LetGo,     // no longer held here under that claim, or found taken back
};

// The rule: `held` is the job's entry under the dispatched claim (none when
// it is held no more under that claim); `heartbeat_at`, when the last
// heartbeat that reached the store was taken.
StartDecision start_decision(const std::optional<HeldClaims::Entry>& held, std::int64_t heartbeat_at,
                             std::int64_t now, std::uint64_t lapses_now);

// Whether the claims the store gives this worker include the job under
// this token.
bool store_gives(const std::vector<ClaimedJob>& claims, const std::string& job_id, const std::string& token);

// Called by a pool right before it starts the job. True: start it; it is
// marked started. False: the job was let go of (its held claim and its
// in-flight place released) and must not run; the pool neither runs it
// nor reports it. A store that cannot be asked vouches for nothing: the
// job goes back to the queue unstarted, or, when the store cannot take it
// either, is left to the claims check, which puts it back.
bool claim_vouched_for(SchedulerState& state, const DispatchedJob& dispatched);

}  // namespace drovek::scheduler
