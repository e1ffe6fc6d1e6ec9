#pragma once
// The scheduler's view of time. Timing decisions (back-off, cool-downs,
// retry instants, cache ages) read the clock through this interface, so a
// test can drive them with a clock it moves by hand instead of sleeping.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace drovek::util {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall clock, milliseconds since the Unix epoch (0 before it, saturating).
  virtual std::int64_t now_ms() = 0;
  // Monotonic milliseconds, for ages and intervals only.
  virtual std::int64_t monotonic_ms() = 0;
  // Blocks on `cv` with `lock` held until `done()` holds or `timeout` has
  // passed on this clock. Returns `done()`.
  virtual bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                        std::chrono::milliseconds timeout, const std::function<bool()>& done) = 0;
};

class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() override;
  std::int64_t monotonic_ms() override;
  bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                std::chrono::milliseconds timeout, const std::function<bool()>& done) override;
};

std::shared_ptr<Clock> system_clock();

// The instant `timeout` after `now`, saturating at the clock's last instant.
// A configured wait may be any 64-bit count of milliseconds; in nanoseconds
// it would overflow and wrap into the past, and the wait would end at once.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::chrono::milliseconds timeout);

}  // namespace drovek::util
