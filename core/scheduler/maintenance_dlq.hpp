#pragma once
// Sends dead letters that have waited long enough back to their queue.
#include <cstdint>

#include "core/result.hpp"
#include "core/scheduler/state.hpp"

namespace drovek::scheduler {

// Retries, on the served queues that are not paused, up to 50 dead letters
// older than `dlq_auto_retry_delay_ms` and retried fewer than
// `dlq_auto_retry_max` times; jobs shed by overload or a dropping rate limit
// stay dead, and so do jobs set aside without what running them again
// takes, their entries left as they are. True when at least one entry was
// retried; false when the delay is not configured. Failures are logged
// here; never returns an error.
Result<bool> run_dlq_retry_step(SchedulerState& state, std::int64_t now);

}  // namespace drovek::scheduler
