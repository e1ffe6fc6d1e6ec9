/*
 * Stores shutdown and wake as flags under one mutex, and the waits test those flags in their
 * predicates. A raise before the wait is thus still seen.
 */
#include "core/scheduler/wake_signals.hpp"

namespace drovek::scheduler {

void WakeSignals::raise_shutdown() {
  {
    std::lock_guard lock(mutex_);
    shutdown_ = true;
  }
  cv_.notify_all();
}

void WakeSignals::raise_wake() {
  {
    std::lock_guard lock(mutex_);
    wake_ = true;
  }
  cv_.notify_all();
}

bool WakeSignals::shutdown_pending() {
  std::lock_guard lock(mutex_);
  return shutdown_;
}

WaitEvent WakeSignals::wait_for_shutdown(util::Clock& clock, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  clock.wait_for(cv_, lock, timeout, [this] { return shutdown_; });
  // Cleared on every exit, even a timeout, whereas wait leaves a stored wake in place when it
  // returns Shutdown, so its next call answers Wake at once.
  wake_ = false;
  if (!shutdown_) return WaitEvent::Timer;
  shutdown_ = false;
  return WaitEvent::Shutdown;
}

WaitEvent WakeSignals::wait(util::Clock& clock, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  clock.wait_for(cv_, lock, timeout, [this] { return shutdown_ || wake_; });
  if (shutdown_) {
    shutdown_ = false;
    return WaitEvent::Shutdown;
  }
  if (wake_) {
    wake_ = false;
    return WaitEvent::Wake;
  }
  return WaitEvent::Timer;
}

}  // namespace drovek::scheduler
