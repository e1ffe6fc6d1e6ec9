#pragma once
// How long a worker can vouch for an execution claim without asking its
// store. The store takes a worker for dead, and its claims from it, once
// its stored heartbeat is older than the liveness window. A claim cannot
// have been taken back while less than a third of that window has passed
// since the earlier of its taking and the last heartbeat that reached the
// store, with no heartbeat lapse and no lost store connection since it was
// taken. Past that, the claim is checked in the store before the job starts.
#include <algorithm>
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

// When the last heartbeat known to have reached the store was taken (the
// scheduler clock's ms): the value it stored, read before it was sent, and
// recorded once its answer came back. A stamp still under way, or hanging
// on its connection, leaves the one before it here, so a claim taken
// meanwhile is measured from the heartbeat the store actually holds.
// Zero until the worker's registration is recorded: nothing is vouched for.
class LandedHeartbeat {
 public:
  void landed(std::int64_t taken_at) { taken_at_.store(taken_at, std::memory_order_release); }
  std::int64_t taken_at() const { return taken_at_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::int64_t> taken_at_{0};
};

// Whether a claim taken at `claimed_at` (the scheduler clock's ms), when
// the lapse count stood at `lapses_then`, is still beyond doubt at `now`,
// the last landed heartbeat having been taken at `heartbeat_at`. A clock
// that went back gives no certainty either.
inline bool claim_is_fresh(std::int64_t claimed_at, std::uint64_t lapses_then, std::int64_t heartbeat_at,
                           std::int64_t now, std::uint64_t lapses_now) {
  if (lapses_now != lapses_then) return false;
  if (now < claimed_at || now < heartbeat_at) return false;
  return now - std::min(claimed_at, heartbeat_at) < kFreshClaimMs;
}

// Whether a heartbeat whose answer came `since_last_ms` after the last one
// that reached the store was taken leaves a gap in which the worker may
// have looked dead: the store held the older stamp until the newer landed,
// at the latest when its answer came. A clock that went back counts too.
inline bool heartbeat_lapsed(std::int64_t since_last_ms) {
  return since_last_ms < 0 || since_last_ms >= kFreshClaimMs;
}

}  // namespace drovek::scheduler
