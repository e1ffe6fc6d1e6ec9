#include "core/util/clock.hpp"

#include "core/time.hpp"

namespace drovek::util {

std::int64_t SystemClock::now_ms() { return drovek::now_ms(); }

std::int64_t SystemClock::monotonic_ms() { return drovek::monotonic_ns() / 1'000'000; }

bool SystemClock::wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           std::chrono::milliseconds timeout, const std::function<bool()>& done) {
  return cv.wait_for(lock, timeout, done);
}

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace drovek::util
