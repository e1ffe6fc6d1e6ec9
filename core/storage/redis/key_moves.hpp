#pragma once
// The steps of the stored key move (layout_plan.hpp), run a batch at a time:
// each batch is one script that runs only while the count of steps made
// still stands where the caller read it, makes its steps, notes what they
// leave in the warning's list and moves the count past them, as one step on
// the server. Two processes running the plan at once therefore make each
// step once, and a process that dies between batches leaves the count at
// the next step to make.
#include <cstddef>
#include <vector>

#include "core/result.hpp"
#include "core/storage/redis/backend.hpp"
#include "core/storage/redis/connection.hpp"
#include "core/storage/redis/layout_plan.hpp"

namespace drovek::redis {

// Runs the batch that starts at step `position`: the steps of that one's
// kind that follow it, a few hundred at most (a backlog, which is split job
// by job, alone). Does nothing when the count is no longer `position` or
// the plan is gone: another process made those steps.
//
// What each step does:
// - Key: the old key, when still there, is renamed to its new key, keeping
//   its expiry. A set or sorted set whose new key already holds one is
//   merged into it (a member already there keeps its score); another record
//   whose new key is taken stays, and is noted.
// - Backlog: each member of an earlier backlog key moves to the backlog key
//   of the topic and subscription its delivery job (live or archived)
//   names, where this key is theirs; the members left (jobs gone, or naming
//   another key) are counted in a note.
// - Member: the member, when still in its set, is replaced by the members
//   it is written as now.
Status run_layout_steps(Connection& connection, const RedisBackend& backend, const LayoutKeys& keys,
                        const std::vector<LayoutStep>& steps, std::size_t position);

}  // namespace drovek::redis
