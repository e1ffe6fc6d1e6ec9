#pragma once
// How long the poll loop waits before its next cycle. Idle cycles double
// the wait up to a cap; a cycle that did work goes back to the configured
// interval. Failed cycles double a pause of their own, from 100 ms (or the
// interval, when longer) up to 5 s; the first cycle that does not fail ends
// it.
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
    failure_pause_ = Duration{0};
    if (did_work) {
      current_ = base_;
      return;
    }
    const Duration cap = std::max(kIdleCap, base_);
    const Duration from = std::max(current_, Duration{1});
    current_ = from >= cap / 2 ? cap : std::min(from * 2, cap);
  }

  void after_failure() {
    const Duration cap = std::max(kFailureCap, base_);
    if (failure_pause_ == Duration{0}) {
      failure_pause_ = std::max(kFirstFailurePause, base_);
    } else {
      failure_pause_ = failure_pause_ >= cap / 2 ? cap : std::min(failure_pause_ * 2, cap);
    }
    current_ = failure_pause_;
  }

  bool failing() const { return failure_pause_ > Duration{0}; }

 private:
  static constexpr Duration kIdleCap{200};
  static constexpr Duration kFirstFailurePause{100};
  static constexpr Duration kFailureCap{5000};
  Duration base_;
  Duration current_;
  Duration failure_pause_{0};
};

}  // namespace drovek::scheduler
