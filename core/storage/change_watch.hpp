#pragma once
// A cheap look at whether anything was committed to the store since the
// last look, by this process or another: what lets an idle worker start a
// job enqueued elsewhere at once instead of at its next poll.
#include "core/result.hpp"

namespace drovek {

class ChangeWatch {
 public:
  virtual ~ChangeWatch() = default;
  // True when a commit happened since the previous call (or since the watch
  // was made, for the first call).
  virtual Result<bool> changed() = 0;
};

}  // namespace drovek
