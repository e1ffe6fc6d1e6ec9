#pragma once
// Waiting on a socket until a point in time. poll takes whole milliseconds:
// a time left rounded down would leave a wait that ends a fraction of a
// millisecond early, and a caller that waits on until its deadline would
// then spin on polls that do not wait at all. So the time left is rounded
// up, and a poll that times out means the deadline has come.
#include <chrono>

namespace drovek::postgres {

// What `left` asks of poll: whole milliseconds, rounded up, 0 for no time
// left, at most the largest timeout poll takes.
int poll_timeout(std::chrono::steady_clock::duration left);

enum class Polled { Ready, TimedOut, Failed };

// Waits until `events` on `fd` or `deadline`, whichever comes first; a
// signal does not end the wait. TimedOut only once `deadline` has passed,
// Failed with errno set.
Polled poll_until(int fd, short events, std::chrono::steady_clock::time_point deadline);

}  // namespace drovek::postgres
