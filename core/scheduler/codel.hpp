#pragma once
// Overload shedding after CoDel, applied to job queues: a job's sojourn is
// the time from its due time to its claim. While sojourns stay above the
// target for a whole interval the queue is overloaded, and jobs are dropped
// at a rate that grows with the square root of the drops so far.
#include <cstdint>

#include "core/scheduler/config.hpp"

namespace drovek::scheduler {

struct CodelQueueState {
  // 0, or the instant from which a sojourn above target counts as sustained.
  std::int64_t first_above_time = 0;
  // The instant from which the next job may be dropped.
  std::int64_t drop_next = 0;
  std::uint32_t count = 0;
  bool dropping = false;
};

// Advances the queue's state by one claimed job; true when that job is to
// be dropped.
bool codel_should_drop(CodelQueueState& st, const CodelParams& params, std::int64_t sojourn_ms, std::int64_t now);

// Time from the job's due time to now, 0 for a job claimed before it was due.
std::int64_t codel_sojourn_ms(std::int64_t scheduled_at, std::int64_t now);

}  // namespace drovek::scheduler
