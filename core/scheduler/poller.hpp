#pragma once
// One poll pass: claim due jobs of the queues that are not paused (one, or
// a batch), shed overload, admit, take execution claims, check the caps and
// hand the jobs to the pool without ever waiting on the channel.
#include "core/scheduler/poll_loop.hpp"
#include "core/scheduler/state.hpp"

namespace drovek::scheduler {

// Work when a job was handed to the pool or shed by a dropping rate limit;
// Failed when the store failed the pass (logged once while the same error
// repeats). Every job the pass claimed ends
// dispatched, put back, dead-lettered, or (held by another scheduler) left
// to its holder; a job the pass could not settle goes back to Pending, so
// none stays Running without an execution claim. One that could not go back
// because the store was unreachable goes back at the start of a later pass,
// which claims nothing before.
PollOutcome poll_once(SchedulerState& state, DispatchSender& sender);

// Tells the poll loop that `finished` more jobs are done and their outcomes
// stored; wakes it once enough have finished since a poll found the
// dispatch channel full. Called after the storage writes, so the woken poll
// does not queue behind them for the database's write lock.
void wake_if_refill_due(SchedulerState& state, std::uint64_t finished);

}  // namespace drovek::scheduler
