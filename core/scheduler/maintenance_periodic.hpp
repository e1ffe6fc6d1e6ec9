#pragma once
// Enqueues the periodic tasks that have come due and moves each schedule on.
#include <cstdint>

#include "core/result.hpp"
#include "core/scheduler/state.hpp"
#include "core/storage/records.hpp"

namespace drovek::scheduler {

// Fires every due run of the schedules of the scheduler's namespace, and of
// those of no namespace known (stored before schedules recorded theirs), and
// sets when the step must look again (`state.periodic_check_at`): at the
// earliest next run still to come, and within the second at the latest.
// True when it enqueued a run: a look that finds nothing due is not work.
// Every failure is logged here and ends only the task it belongs to; a
// failing store leaves no look set. Never returns an error.
Result<bool> run_periodic_step(SchedulerState& state, std::int64_t now);

// One due run of `task` as read at `now`: moves the schedule to the next run
// after `now` if it still stands at the run read, and only then enqueues the
// run's job, so schedulers sharing a store enqueue each run once. A schedule
// whose next run cannot be computed is left as it is and enqueues nothing; a
// run whose enqueue fails is handed back and is due again at the next step.
// Only a schedule of the scheduler's own namespace, or of none known,
// moves and fires. True when this call enqueued the run.
bool fire_due_periodic(SchedulerState& state, const PeriodicTaskRecord& task, std::int64_t now);

}  // namespace drovek::scheduler
