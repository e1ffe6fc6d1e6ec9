/*
 * Implements the real clock on top of the core time functions and turns time-outs into
 * steady-clock deadlines that cannot overflow.
 */
#include "core/util/clock.hpp"

#include "core/time.hpp"

namespace drovek::util {

std::int64_t SystemClock::now_ms() { return drovek::now_ms(); }

std::int64_t SystemClock::monotonic_ms() { return drovek::monotonic_ns() / 1'000'000; }

bool SystemClock::wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           std::chrono::milliseconds timeout, const std::function<bool()>& done) {
  // The deadline is fixed once, so wake-ups that find done() false do not lengthen the wait.
  return cv.wait_until(lock, deadline_after(std::chrono::steady_clock::now(), timeout), done);
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::chrono::milliseconds timeout) {
  using Steady = std::chrono::steady_clock;
  if (timeout <= std::chrono::milliseconds::zero()) return now;
  // Compared in milliseconds, before any conversion to the clock's finer unit: with 500 ms of
  // room, 499 is added and 500 gives the last instant.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::time_point::max() - now);
  if (timeout >= room) return Steady::time_point::max();
  return now + timeout;
}

namespace {

const std::shared_ptr<Clock> kSystemClock = std::make_shared<SystemClock>();

}  // namespace

std::shared_ptr<Clock> system_clock() { return kSystemClock; }

}  // namespace drovek::util
