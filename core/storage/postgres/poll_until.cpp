/*
 * Waits in a loop of polls, each given the time still left to a fixed deadline, so that
 * interrupted or capped polls do not lengthen the wait.
 */
#include "core/storage/postgres/poll_until.hpp"

#include <poll.h>

#include <cerrno>
#include <limits>

namespace drovek::postgres {

int poll_timeout(std::chrono::steady_clock::duration left) {
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // 1.2 ms left gives 2; the count is compared with the cap before the cast, which could otherwise
  // overflow.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms < std::numeric_limits<int>::max() ? static_cast<int>(ms) : std::numeric_limits<int>::max();
}

Polled poll_until(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    pollfd ready{fd, events, 0};
    const int timeout = poll_timeout(deadline - std::chrono::steady_clock::now());
    const int polled = ::poll(&ready, 1, timeout);
    // Errors and hang-ups count as Ready too, since poll reports them unasked.
    if (polled > 0) return Polled::Ready;
    // A deadline beyond what one poll reaches takes another.
    if (polled == 0 && timeout < std::numeric_limits<int>::max()) return Polled::TimedOut;
    if (polled < 0 && errno != EINTR) return Polled::Failed;
  }
}

}  // namespace drovek::postgres
