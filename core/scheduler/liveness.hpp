#pragma once
// How long a worker can vouch for an execution claim without asking its
// store. The store takes a worker for dead, and its claims from it, once
// its heartbeat is older than the liveness window; a claim held for less
// than a third of that window, with no heartbeat lapse and no lost store
// connection since it was taken, cannot have been taken back. Past that,
// the claim is checked in the store before the job starts.
#include <atomic>
#include <cstdint>

#include "core/storage/worker_registration.hpp"

namespace drovek::scheduler {

inline constexpr std::int64_t kFreshClaimMs = kWorkerLivenessMs / 3;

// Counts the moments this worker may have looked dead to its store: a
// heartbeat that failed or came late (the process frozen, the store out of
// reach), a store call that could not reach the store. Only ever grows.
class LivenessLapses {
 public:
  void lapsed() { count_.fetch_add(1, std::memory_order_acq_rel); }
  std::uint64_t seen() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

// Whether a claim taken at `claimed_at` (the scheduler clock's ms), when
// the lapse count stood at `lapses_then`, is still beyond doubt at `now`.
// A clock that went back gives no certainty either.
inline bool claim_is_fresh(std::int64_t claimed_at, std::uint64_t lapses_then, std::int64_t now,
                           std::uint64_t lapses_now) {
  if (lapses_now != lapses_then) return false;
  return now >= claimed_at && now - claimed_at < kFreshClaimMs;
}

// Whether a heartbeat that comes `since_last_ms` after the last one that
// reached the store leaves a gap in which the worker may have looked dead.
inline bool heartbeat_lapsed(std::int64_t since_last_ms) { return since_last_ms >= kFreshClaimMs; }

}  // namespace drovek::scheduler
