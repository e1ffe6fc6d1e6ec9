#pragma once
// Purges what has outlived its retention window and publishes what is kept.
#include <cstdint>

#include "core/result.hpp"
#include "core/scheduler/state.hpp"

namespace drovek::scheduler {

// Runs only in the scheduler that holds or takes the lock
// "drovek:retention" (held 300000 ms, extended at each run): publishes the
// windows in force under "retention:effective:" + namespace, writes the
// defaulted-retention notice once in the state's life, then purges archived
// jobs, dead letters, job errors, task metrics and task logs in batches,
// and the topic messages that expired or were consumed.
// True when rows were purged. Every failure is logged here and ends only
// its own purge; never returns an error.
Result<bool> run_retention_step(SchedulerState& state, std::int64_t now);

}  // namespace drovek::scheduler
