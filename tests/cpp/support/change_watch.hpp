#pragma once
// Waiting on a store's change watch in the backends' own watch tests.
#include <gtest/gtest.h>

#include <chrono>

#include "core/storage/change_watch.hpp"

namespace drovek::testing {

// A notice leaves as its commit does and arrives a moment later; this bounds
// its trip. Silence is checked over a shorter wait.
inline constexpr std::chrono::milliseconds kHeard{2000};
inline constexpr std::chrono::milliseconds kSilence{100};

inline bool changed(ChangeWatch& watch, std::chrono::milliseconds timeout) {
  auto seen = watch.wait_for_change(timeout);
  EXPECT_TRUE(seen.ok()) << seen.error().to_string();
  return seen.ok() && *seen;
}

}  // namespace drovek::testing
