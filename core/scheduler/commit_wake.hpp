#pragma once
// Wakes an idle poll loop as soon as anything is committed to the store:
// a job enqueued by another process starts within milliseconds rather than
// at the next poll, which an idle loop lets grow to 200 ms.
#include <memory>
#include <stop_token>

#include "core/scheduler/state.hpp"
#include "core/storage/change_watch.hpp"

namespace drovek::scheduler {

// Waits for commits until `stop` is requested, raising the loop's wake-up
// after each one it sees. A watch that fails counts as no change for a
// moment; the next wait tries again.
void wake_on_commits(SchedulerState& state, ChangeWatch& watch, std::stop_token stop);

}  // namespace drovek::scheduler
