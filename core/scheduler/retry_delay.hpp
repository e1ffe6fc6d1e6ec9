#pragma once
// When a failed job runs again.
#include <cstdint>
#include <vector>

#include "core/scheduler/config.hpp"
#include "core/util/clock.hpp"

namespace drovek::scheduler {

struct RetryPolicy {
  // Explicit delay before each retry, by attempt; past its end the
  // exponential rule takes over.
  std::vector<std::int64_t> delays_ms;
  std::int64_t backoff_ms = 1000;
  std::int64_t max_delay_ms = 300'000;
};

// The task's policy, or the fallback for a task without settings.
RetryPolicy retry_policy_for(const TaskConfig* config);

// Attempt `attempt` (the failed job's retry count) retries at now plus its
// listed delay, or else at a random instant between now and now + the
// capped exponential delay: the whole delay is jitter, so retries of many
// jobs that failed together spread out. `draw` is the random number the
// jitter is taken from (uniform over 64 bits).
std::int64_t next_retry_at_ms(const RetryPolicy& policy, std::int32_t attempt, std::int64_t now, std::uint64_t draw);

std::int64_t next_retry_at_ms(const RetryPolicy& policy, std::int32_t attempt, util::Clock& clock);

}  // namespace drovek::scheduler
