/*
 * Drives RestartPacing with made-up instants instead of sleeping, so the pauses come out exact. A
 * due child is started, and the start returns the pause before the next one, which doubles up to a
 * ceiling until an answered job resets it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "python/prefork/restart_pacing.hpp"

namespace drovek::python::prefork {
namespace {

using std::chrono::milliseconds;
using Time = RestartPacing::Time;

const Time kStart = std::chrono::steady_clock::now();

// Starts the child each time it is due, polling every millisecond, and
// answers the pauses it was given.
std::vector<milliseconds> pauses_over(RestartPacing& pacing, Time from, milliseconds span) {
  std::vector<milliseconds> pauses;
  for (Time now = from; now < from + span; now += milliseconds{1}) {
    if (pacing.due(now)) pauses.push_back(pacing.started(now));
  }
  return pauses;
}

TEST(PreforkRestartPacing, StartsOfAFailingChildDrawApartUpToTheLongestPause) {
  RestartPacing pacing;
  const std::vector<milliseconds> pauses = pauses_over(pacing, kStart, milliseconds{20'000});
  // Starts fall at 0, 100, 300, 700, 1500, 3100 and 6300 ms, then twice more at the longest pause;
  // the span's end is exclusive.
  const std::vector<milliseconds> expected{milliseconds{100},  milliseconds{200},  milliseconds{400},
                                           milliseconds{800},  milliseconds{1600}, milliseconds{3200},
                                           kLongestRestartPause, kLongestRestartPause, kLongestRestartPause};
  EXPECT_EQ(pauses, expected);
}

TEST(PreforkRestartPacing, AChildThatAnsweredAJobIsStartedAgainAtOnceAndItsPausesBeginAnew) {
  RestartPacing pacing;
  (void)pauses_over(pacing, kStart, milliseconds{10'000});
  const Time later = kStart + milliseconds{10'000};
  // The start at 6300 ms left a pause still running here, so being due below can only come from
  // answered().
  ASSERT_FALSE(pacing.due(later));

  pacing.answered();
  EXPECT_TRUE(pacing.due(later));
  EXPECT_EQ(pacing.started(later), kFirstRestartPause);
  EXPECT_FALSE(pacing.due(later + kFirstRestartPause - milliseconds{1}));
  EXPECT_TRUE(pacing.due(later + kFirstRestartPause));
  EXPECT_EQ(pacing.started(later + kFirstRestartPause), 2 * kFirstRestartPause);
}

}  // namespace
}  // namespace drovek::python::prefork
