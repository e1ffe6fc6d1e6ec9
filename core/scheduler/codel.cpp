#include "core/scheduler/codel.hpp"

#include <cmath>
#include <limits>

#include "core/time.hpp"

namespace drovek::scheduler {
namespace {

// The gap to the next drop shrinks as interval / sqrt(count): the longer the
// overload lasts, the faster jobs are shed.
std::int64_t drop_gap(std::int64_t interval, std::uint32_t count) {
  const double gap = static_cast<double>(interval) / std::sqrt(static_cast<double>(count));
  if (!(gap >= 1.0)) return 1;
  if (gap >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(gap);
}

}  // namespace

std::int64_t codel_sojourn_ms(std::int64_t scheduled_at, std::int64_t now) {
  const std::int64_t sojourn = sat_sub(now, scheduled_at);
  return sojourn < 0 ? 0 : sojourn;
}

bool codel_should_drop(CodelQueueState& st, const CodelParams& params, std::int64_t sojourn_ms, std::int64_t now) {
  if (sojourn_ms < params.target_ms) {
    // count and drop_next survive, so an overload that returns soon resumes
    // dropping near the rate it had reached.
    st.first_above_time = 0;
    st.dropping = false;
    return false;
  }
  if (st.first_above_time == 0) {
    st.first_above_time = sat_add(now, params.interval_ms);
    return false;
  }
  if (now < st.first_above_time) return false;
  if (!st.dropping) {
    st.dropping = true;
    const bool recent = sat_sub(now, st.drop_next) < sat_mul(8, params.interval_ms);
    st.count = (st.count > 2 && recent) ? st.count - 2 : 1;
    st.drop_next = sat_add(now, drop_gap(params.interval_ms, st.count));
    return true;
  }
  if (now < st.drop_next) return false;
  if (st.count < std::numeric_limits<std::uint32_t>::max()) ++st.count;
  st.drop_next = sat_add(now, drop_gap(params.interval_ms, st.count));
  return true;
}

}  // namespace drovek::scheduler
