#pragma once
// The two notifications the poll loop waits on, shutdown and wake. Each
// keeps one stored wake-up: raised while nobody waits, it ends the next
// wait at once, so a shutdown requested mid-cycle is never lost.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/util/clock.hpp"

namespace drovek::scheduler {

enum class WaitEvent { Shutdown, Wake, Timer };

class WakeSignals {
 public:
  void raise_shutdown();
  void raise_wake();

  // Whether a shutdown is stored, without consuming it.
  bool shutdown_pending();

  // Waits for the first of shutdown, wake or `timeout` on `clock`, and
  // consumes the wake-up it returns. Shutdown wins when both are stored: it
  // is the one that must not be delayed.
  WaitEvent wait(util::Clock& clock, std::chrono::milliseconds timeout);
  // The same, but only shutdown ends the wait early; a wake-up raised
  // meanwhile is dropped.
  WaitEvent wait_for_shutdown(util::Clock& clock, std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool shutdown_ = false;
  bool wake_ = false;
};

}  // namespace drovek::scheduler
