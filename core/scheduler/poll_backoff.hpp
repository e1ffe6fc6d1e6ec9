#pragma once
// How long the poll loop waits before its next cycle. Idle cycles double
// the wait up to a cap; a cycle that did work goes back to the configured
// interval.
#include <algorithm>
#include <chrono>

namespace drovek::scheduler {

class PollBackoff {
 public:
  using Duration = std::chrono::milliseconds;

  explicit PollBackoff(Duration base) : base_(base), current_(base) {}

  Duration current() const { return current_; }

  // An interval of 0 doubles from 1 ms, so an idle loop never spins. The cap
  // is at least the configured interval: a user who asks for a slow poll
  // never gets a faster one when idle.
  void after_cycle(bool did_work) {
    if (did_work) {
      current_ = base_;
      return;
    }
    const Duration cap = std::max(kIdleCap, base_);
    const Duration from = std::max(current_, Duration{1});
    current_ = from >= cap / 2 ? cap : std::min(from * 2, cap);
  }

 private:
  static constexpr Duration kIdleCap{200};
  Duration base_;
  Duration current_;
};

}  // namespace drovek::scheduler
