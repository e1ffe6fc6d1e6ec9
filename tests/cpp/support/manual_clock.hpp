#pragma once
// A clock moved only by the test. A wait that nothing ends returns at once
// and moves the clock by the full timeout, recording it, so code that
// sleeps on the clock runs at full speed and its waits can be checked.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "core/util/clock.hpp"

namespace drovek::testing {

class ManualClock final : public util::Clock {
 public:
  explicit ManualClock(std::int64_t wall_ms = 1'700'000'000'000, std::int64_t mono_ms = 1'000'000)
      : wall_ms_(wall_ms), mono_ms_(mono_ms) {}

  std::int64_t now_ms() override {
    std::lock_guard lock(mutex_);
    return wall_ms_;
  }
  std::int64_t monotonic_ms() override {
    std::lock_guard lock(mutex_);
    return mono_ms_;
  }
  bool wait_for(std::condition_variable&, std::unique_lock<std::mutex>&, std::chrono::milliseconds timeout,
                const std::function<bool()>& done) override {
    if (done()) return true;
    advance(timeout.count());
    std::lock_guard lock(mutex_);
    waits_.push_back(timeout.count());
    return done();
  }

  void advance(std::int64_t ms) {
    std::lock_guard lock(mutex_);
    wall_ms_ += ms;
    mono_ms_ += ms;
  }
  // The timeouts of the waits that ran out, in order.
  std::vector<std::int64_t> waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  std::mutex mutex_;
  std::int64_t wall_ms_;
  std::int64_t mono_ms_;
  std::vector<std::int64_t> waits_;
};

}  // namespace drovek::testing
