#pragma once
// Whether a claimed job may be handed to the pool now: the queue's rate
// limit, the task's circuit breaker and the task's rate limit, in that
// order. Rate buckets live in storage, so workers sharing a backend share
// them.
#include <cstdint>
#include <string>
#include <variant>

#include "core/result.hpp"
#include "core/scheduler/circuit_breaker.hpp"
#include "core/scheduler/state.hpp"
#include "core/storage/job.hpp"

namespace drovek::scheduler {

struct Admit {};
// Back to Pending; the poller adds up to half the delay as jitter.
struct Defer {
  std::int64_t delay_ms;
};
// Dead-letter with this message: only a rate limit whose task says
// on_excess "drop" answers this.
struct Drop {
  std::string message;
};
using AdmissionDecision = std::variant<Admit, Defer, Drop>;

inline constexpr std::int64_t kRateLimitDeferMs = 1000;
inline constexpr std::int64_t kBreakerDeferMs = 5000;
inline constexpr const char* kRateLimitShedMarker = R"({"shed":"rate_limit"})";

AdmissionDecision rate_limit_refusal(bool on_excess_drop, const std::string& limit_name);

// A queue token taken here stays spent even when a later check refuses the
// job: buckets are not refunded. Breaker records are read through `breakers`,
// the pass's copies, when one is given.
Result<AdmissionDecision> admission_gate(SchedulerState& state, const Job& job, BreakerPass* breakers = nullptr);

// Dead-letters a job refused with Drop. True on success: a shed counts as
// work done.
Result<bool> rate_limit_shed(SchedulerState& state, const Job& job, const std::string& message);

}  // namespace drovek::scheduler
