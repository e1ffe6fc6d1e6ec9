// Waiting on a PostgreSQL socket until a deadline: the time left is handed
// to poll rounded up, so that a wait ends with one poll that timed out
// rather than with polls that do not wait, and an idle worker's change
// watch costs next to nothing.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <limits>

#include "core/storage/dispatch/coordination.hpp"
#include "core/storage/postgres/poll_until.hpp"
#include "support/postgres_store.hpp"
#include "support/servers.hpp"

namespace drovek {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using postgres::Polled;

TEST(PostgresPollTimeout, RoundsTheTimeLeftUpToWholeMilliseconds) {
  const struct {
    Clock::duration left;
    int timeout;
  } cases[] = {
      {-5ms, 0},
      {0ns, 0},
      {1ns, 1},
      {999us, 1},
      {1ms, 1},
      {1ms + 1ns, 2},
      {49'300us, 50},
      {std::chrono::hours(24 * 30), std::numeric_limits<int>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::nanoseconds(c.left).count());
    EXPECT_EQ(postgres::poll_timeout(c.left), c.timeout);
  }
}

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int reader() const { return fds_[0]; }
  void write_one() const { ASSERT_EQ(::write(fds_[1], "x", 1), 1); }

 private:
  int fds_[2] = {-1, -1};
};

TEST(PostgresPollUntil, TimesOutOnlyOnceTheDeadlineHasPassed) {
  const Pipe pipe;
  for (const Clock::duration wait : {Clock::duration(0ns), Clock::duration(300us), Clock::duration(1500us),
                                     Clock::duration(20'700us)}) {
    SCOPED_TRACE(std::chrono::nanoseconds(wait).count());
    const Clock::time_point started = Clock::now();
    EXPECT_EQ(postgres::poll_until(pipe.reader(), POLLIN, started + wait), Polled::TimedOut);
    EXPECT_GE(Clock::now() - started, wait);
  }
  // Something to read ends a wait however long.
  pipe.write_one();
  EXPECT_EQ(postgres::poll_until(pipe.reader(), POLLIN, Clock::now() + std::chrono::hours(1)), Polled::Ready);
}

Clock::duration thread_cpu_time() {
  timespec spent{};
  EXPECT_EQ(::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent), 0);
  return std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec);
}

// The change watch of an idle worker waits in short slices, each of which
// should be one poll that lasts to the slice's end. A slice that ended in
// polls of no time spent most of a millisecond of CPU on them; a slice here
// costs a small fraction of that, even on a loaded machine.
TEST(PostgresPollUntil, AnIdleChangeWatchSpendsNextToNoCpu) {
  auto opened = testing::PostgresTestStore::open();
  if (!opened.ok()) DROVEK_SERVER_UNAVAILABLE("PostgreSQL");
  auto watch = storage_watch_changes((*opened)->backend());
  ASSERT_TRUE(watch.ok()) << watch.error().to_string();

  constexpr int kSlices = 200;
  constexpr std::chrono::milliseconds kSlice{5};
  const Clock::duration cpu_before = thread_cpu_time();
  const Clock::time_point started = Clock::now();
  for (int slice = 0; slice < kSlices; ++slice) {
    auto changed = (*watch)->wait_for_change(kSlice);
    ASSERT_TRUE(changed.ok()) << changed.error().to_string();
    ASSERT_FALSE(*changed);
  }
  const Clock::duration elapsed = Clock::now() - started;
  const Clock::duration spent = thread_cpu_time() - cpu_before;
  // Every slice waited its whole length.
  EXPECT_GE(elapsed, kSlices * kSlice);
#ifndef __SANITIZE_ADDRESS__
  // The optimised build's cost alone tells the two apart: under the
  // sanitizers a loaded machine made a sound slice cost 480 us, more than
  // half of what a slice ending in polls of no time costs.
  EXPECT_LT(spent, kSlices * 400us) << "CPU per slice: " << std::chrono::nanoseconds(spent).count() / kSlices
                                    << " ns";
#else
  (void)spent;
#endif
}

}  // namespace
}  // namespace drovek
