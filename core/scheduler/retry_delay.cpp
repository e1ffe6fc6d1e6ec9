/*
 * Computes when a failed job runs again: after the delay listed for its attempt or, past the list,
 * after a random part of a capped exponential one. The overload taking a clock supplies the time
 * and the random draw to the other.
 */
#include "core/scheduler/retry_delay.hpp"

#include <algorithm>

#include "core/random.hpp"
#include "core/time.hpp"

namespace drovek::scheduler {

RetryPolicy retry_policy_for(const TaskConfig* config) {
  if (config == nullptr) return RetryPolicy{};
  return RetryPolicy{config->retry_delays_ms.value_or(std::vector<std::int64_t>{}), config->retry_backoff_ms,
                     config->max_retry_delay_ms};
}

std::int64_t next_retry_at_ms(const RetryPolicy& policy, std::int32_t attempt, std::int64_t now, std::uint64_t draw) {
  // A listed delay is used as it stands, without jitter or the max_delay_ms cap.
  if (attempt >= 0 && static_cast<std::size_t>(attempt) < policy.delays_ms.size()) {
    return sat_add(now, policy.delays_ms[static_cast<std::size_t>(attempt)]);
  }
  // The exponent stays within 0..30 so the shift is defined for any attempt,
  // including negative counts read from a damaged record.
  const int exponent = std::clamp<std::int32_t>(attempt, 0, 30);
  // With a backoff of 1000, attempt 3 gives 8000 and attempt 9 gives 512000, which the default
  // maximum cuts to 300000.
  const std::int64_t delay = sat_mul(policy.backoff_ms, std::int64_t{1} << exponent);
  const std::int64_t cap = std::min(delay, policy.max_delay_ms);
  // Has to come before the modulo: a cap of -1 would make its divisor 0.
  if (cap <= 0) return now;
  const auto jitter = static_cast<std::int64_t>(draw % (static_cast<std::uint64_t>(cap) + 1));
  return sat_add(now, jitter);
}

std::int64_t next_retry_at_ms(const RetryPolicy& policy, std::int32_t attempt, util::Clock& clock) {
  return next_retry_at_ms(policy, attempt, clock.now_ms(), random_u64());
}

}  // namespace drovek::scheduler
