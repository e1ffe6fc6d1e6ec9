#pragma once
// How soon a prefork child may be started again. A child that cannot start
// (its application fails to import) or that dies soon after every start
// would otherwise be started again at each job and at each look for a free
// child: an interpreter start-up, log lines and perhaps a lost job every
// time. The starts of one child are kept apart by a pause that doubles from
// one start to the next, up to a few seconds; a child that answers a job
// works, and its pauses begin anew.
//
// Kept free of processes, so that it can be tested on its own.
#include <algorithm>
#include <chrono>

namespace drovek::python::prefork {

inline constexpr std::chrono::milliseconds kFirstRestartPause{100};
inline constexpr std::chrono::milliseconds kLongestRestartPause{5000};

class RestartPacing {
 public:
  using Time = std::chrono::steady_clock::time_point;

  bool due(Time now) const { return now >= next_start_; }

  // A start was tried at `now`, whatever came of it; answers how long the
  // next one waits.
  std::chrono::milliseconds started(Time now) {
    const std::chrono::milliseconds pause = pause_;
    next_start_ = now + pause;
    pause_ = std::min(pause_ * 2, kLongestRestartPause);
    return pause;
  }

  // The child answered a job since its last start: should it end, it is
  // started again at once.
  void answered() {
    next_start_ = Time{};
    pause_ = kFirstRestartPause;
  }

 private:
  Time next_start_{};
  std::chrono::milliseconds pause_ = kFirstRestartPause;
};

}  // namespace drovek::python::prefork
