#pragma once
// A cheap way to learn that something was committed to the store, by this
// process or another: what lets an idle worker start a job enqueued
// elsewhere at once instead of at its next poll.
#include <chrono>

#include "core/result.hpp"

namespace drovek {

class ChangeWatch {
 public:
  virtual ~ChangeWatch() = default;
  // Waits up to `timeout` for a commit made since the previous call (or
  // since the watch was made); true when one was seen. It may also answer
  // true for a write that was not a commit, never false for a commit that
  // made a job claimable at once. A store whose writers announce only those
  // (PostgreSQL, Redis) stays silent for the rest.
  virtual Result<bool> wait_for_change(std::chrono::milliseconds timeout) = 0;
};

}  // namespace drovek
