/*
 * Spreads put-backs: a base of 1000 ms lands 1000 to 1500 ms after now.
 */
#include "core/scheduler/jitter.hpp"

#include "core/random.hpp"
#include "core/time.hpp"

namespace drovek::scheduler {

std::int64_t put_back_at(std::int64_t now, std::int64_t base_ms) {
  return sat_add(now, sat_add(base_ms, random_up_to(base_ms / 2)));
}

}  // namespace drovek::scheduler
