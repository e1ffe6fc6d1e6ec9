/*
 * Moves each task's breaker record between Closed, Open and HalfOpen. The breaker_apply functions
 * change a record in memory and report whether it must be stored; the others load it, apply the
 * transition and store it only if needed. Permission is asked either through breaker_allow, which
 * stores at once, or through BreakerPass, which stores in its destructor. No timer runs: an Open
 * record becomes HalfOpen only when a job asks for permission after the cool-down, and reported
 * results then close or reopen it.
 */
#include "core/scheduler/circuit_breaker.hpp"

#include <limits>

#include "core/log.hpp"
#include "core/storage/dispatch/coordination.hpp"
#include "core/time.hpp"

namespace drovek::scheduler {
namespace {

BreakerState state_of(const CircuitBreakerState& st) {
  switch (st.state) {
    case static_cast<std::int32_t>(BreakerState::Open): return BreakerState::Open;
    case static_cast<std::int32_t>(BreakerState::HalfOpen): return BreakerState::HalfOpen;
    default: return BreakerState::Closed;  // unknown values must never block a task
  }
}

// Stays at the maximum, since signed overflow would be undefined behaviour.
std::int32_t plus_one(std::int32_t n) { return n == std::numeric_limits<std::int32_t>::max() ? n : n + 1; }

// An absent instant counts as the epoch, so the elapsed time is now itself.
std::int64_t elapsed_since(const std::optional<std::int64_t>& instant, std::int64_t now) {
  return sat_sub(now, instant.value_or(0));
}

void clear_half_open(CircuitBreakerState& st) {
  st.half_open_at.reset();
  st.half_open_probe_count = 0;
  st.half_open_success_count = 0;
  st.half_open_failure_count = 0;
}

// Starts a fresh cool-down at `now`. failure_count is kept; only reset_closed returns it to 0.
void reopen(CircuitBreakerState& st, std::int64_t now) {
  st.state = static_cast<std::int32_t>(BreakerState::Open);
  st.opened_at = now;
  clear_half_open(st);
}

// last_failure_at stays, which does no harm: with failure_count at 0, the next failure counts as 1
// inside or outside the window.
void reset_closed(CircuitBreakerState& st) {
  st.state = static_cast<std::int32_t>(BreakerState::Closed);
  st.failure_count = 0;
  st.opened_at.reset();
  clear_half_open(st);
}

}  // namespace

CircuitBreakerState breaker_initial(const std::string& task_name, const BreakerSettings& settings) {
  CircuitBreakerState st;
  st.task_name = task_name;
  st.state = static_cast<std::int32_t>(BreakerState::Closed);
  st.threshold = settings.threshold;
  st.window_ms = settings.window_ms;
  st.cooldown_ms = settings.cooldown_ms;
  st.half_open_max_probes = settings.half_open_max_probes;
  st.half_open_success_rate = settings.half_open_success_rate;
  return st;
}

// With opened_at 10000 and cooldown_ms 5000, a job at 14999 is refused and one at 15000 turns the
// record HalfOpen and passes. If half_open_max_probes is 3, three more may follow.
BreakerVerdict breaker_apply_allow(CircuitBreakerState& st, std::int64_t now) {
  switch (state_of(st)) {
    case BreakerState::Closed:
      return {true, false};
    case BreakerState::Open:
      if (elapsed_since(st.opened_at, now) < st.cooldown_ms) return {false, false};
      // The job let through by this transition is not one of the probes.
      st.state = static_cast<std::int32_t>(BreakerState::HalfOpen);
      clear_half_open(st);
      st.half_open_at = now;
      return {true, true};
    case BreakerState::HalfOpen:
      if (st.half_open_probe_count < st.half_open_max_probes) {
        st.half_open_probe_count = plus_one(st.half_open_probe_count);
        return {true, true};
      }
      // Probes that never report back must not hold the breaker half-open
      // for ever.
      if (elapsed_since(st.half_open_at, now) >= st.cooldown_ms) {
        reopen(st, now);
        return {false, true};
      }
      return {false, false};
  }
  return {true, false};
}

bool breaker_apply_failure(CircuitBreakerState& st, std::int64_t now) {
  const std::int32_t next_count = plus_one(st.failure_count);
  switch (state_of(st)) {
    case BreakerState::Closed: {
      // The window is measured from the previous failure, not the first of the run: with window_ms
      // 1000, failures at 5000, 5900 and 6800 count 1, 2, 3. A longer gap starts again at 1.
      const bool within_window = st.last_failure_at && elapsed_since(st.last_failure_at, now) <= st.window_ms;
      const std::int32_t count = within_window ? next_count : 1;
      st.failure_count = count;
      st.last_failure_at = now;
      if (count >= st.threshold) {
        st.state = static_cast<std::int32_t>(BreakerState::Open);
        st.opened_at = now;
        st.half_open_at.reset();
      }
      return true;
    }
    // Results of jobs dispatched earlier can still arrive here. They are counted, but opened_at is
    // left alone so they don't prolong the cool-down.
    case BreakerState::Open:
      st.failure_count = next_count;
      st.last_failure_at = now;
      return true;
    case BreakerState::HalfOpen: {
      const std::int32_t failures = st.half_open_failure_count;
      const std::int32_t probes = st.half_open_max_probes;
      const bool all_in = static_cast<std::int64_t>(st.half_open_success_count) + failures + 1 >= probes;
      // The success share still possible if all remaining probes succeed. With 5 probes and 1
      // earlier failure, this one leaves (5 - 1 - 1) / 5 = 0.6, so a required rate of 0.8 is out
      // of reach and the breaker reopens without waiting. Fewer than 1 probe gives 0.0 instead of
      // a division by zero.
      const double best_reachable =
          probes < 1 ? 0.0
                     : static_cast<double>(static_cast<std::int64_t>(probes) - failures - 1) / static_cast<double>(probes);
      st.failure_count = next_count;
      st.last_failure_at = now;
      if (all_in || st.half_open_success_rate > best_reachable) {
        reopen(st, now);
      } else {
        st.half_open_failure_count = plus_one(failures);
      }
      return true;
    }
  }
  return false;
}

bool breaker_apply_success(CircuitBreakerState& st, std::int64_t now) {
  switch (state_of(st)) {
    case BreakerState::Closed:
      // Nothing to clear, so a task that keeps succeeding causes no storage writes.
      if (st.failure_count == 0) return false;
      reset_closed(st);
      return true;
    case BreakerState::Open:
      reset_closed(st);
      return true;
    case BreakerState::HalfOpen: {
      // Includes the success being recorded. With 5 probes, 3 successes and 1 failure so far, this
      // makes 5 results and a share of 4 / 5 = 0.8, which closes the breaker at a required rate of
      // 0.8.
      const std::int64_t results =
          static_cast<std::int64_t>(st.half_open_success_count) + st.half_open_failure_count + 1;
      if (results < st.half_open_max_probes) {
        st.half_open_success_count = plus_one(st.half_open_success_count);
        return true;
      }
      const double share = static_cast<double>(static_cast<std::int64_t>(st.half_open_success_count) + 1) /
                           static_cast<double>(results);
      if (share >= st.half_open_success_rate) {
        reset_closed(st);
      } else {
        reopen(st, now);
      }
      return true;
    }
  }
  return false;
}

Status breaker_register(const StorageBackend& backend, const std::string& task_name, const BreakerSettings& settings) {
  DROVEK_TRY_ASSIGN(auto existing, storage_load_circuit_breaker(backend, task_name));
  if (existing) return {};
  return storage_store_circuit_breaker(backend, breaker_initial(task_name, settings));
}

// A missing record is held too, so a task without a breaker is looked up once per pass. A failed
// load returns before anything is held, and the task's next job tries again.
Result<bool> BreakerPass::allow(const std::string& task_name, std::int64_t now) {
  auto found = held_.find(task_name);
  if (found == held_.end()) {
    DROVEK_TRY_ASSIGN(auto record, storage_load_circuit_breaker(backend_, task_name));
    found = held_.emplace(task_name, Held{std::move(record), false}).first;
  }
  Held& held = found->second;
  if (!held.record) return true;
  const BreakerVerdict verdict = breaker_apply_allow(*held.record, now);
  held.changed = held.changed || verdict.changed;
  return verdict.allowed;
}

// A destructor can't return a Status, so a failed store is logged and the remaining records still
// get their turn. `changed` is set only after allow has found a record, so the dereference has a
// value. The backend is held by reference and must outlive the pass.
BreakerPass::~BreakerPass() {
  for (const auto& [task, held] : held_) {
    if (!held.changed) continue;
    if (Status stored = storage_store_circuit_breaker(backend_, *held.record); !stored) {
      log::error("drovek::scheduler", "circuit breaker error for {}: {}", task, stored.error().to_string());
    }
  }
}

Result<bool> breaker_allow(const StorageBackend& backend, const std::string& task_name, std::int64_t now) {
  DROVEK_TRY_ASSIGN(auto record, storage_load_circuit_breaker(backend, task_name));
  if (!record) return true;
  const BreakerVerdict verdict = breaker_apply_allow(*record, now);
  // Stored before the verdict is given, so a failed store yields an error and not a permission.
  if (verdict.changed) DROVEK_TRY(storage_store_circuit_breaker(backend, *record));
  return verdict.allowed;
}

Status breaker_record_failures(const StorageBackend& backend, const std::string& task_name, std::size_t count,
                               std::int64_t now) {
  DROVEK_TRY_ASSIGN(auto record, storage_load_circuit_breaker(backend, task_name));
  if (!record) return {};
  bool changed = false;
  // The apply call must stand left of ||; the other way round, the first change would
  // short-circuit the rest and leave them uncounted.
  for (std::size_t i = 0; i < count; ++i) changed = breaker_apply_failure(*record, now) || changed;
  if (!changed) return {};
  return storage_store_circuit_breaker(backend, *record);
}

Status breaker_record_failure(const StorageBackend& backend, const std::string& task_name, std::int64_t now) {
  return breaker_record_failures(backend, task_name, 1, now);
}

Status breaker_record_successes(const StorageBackend& backend, const std::string& task_name, std::size_t count,
                                std::int64_t now) {
  DROVEK_TRY_ASSIGN(auto record, storage_load_circuit_breaker(backend, task_name));
  if (!record) return {};
  bool changed = false;
  // Successes are applied one by one because the state may change midway: for an Open record and a
  // count of 3, the first closes it, the other two change nothing, and one store follows.
  for (std::size_t i = 0; i < count; ++i) changed = breaker_apply_success(*record, now) || changed;
  if (!changed) return {};
  return storage_store_circuit_breaker(backend, *record);
}

Status breaker_record_success(const StorageBackend& backend, const std::string& task_name, std::int64_t now) {
  return breaker_record_successes(backend, task_name, 1, now);
}

}  // namespace drovek::scheduler
