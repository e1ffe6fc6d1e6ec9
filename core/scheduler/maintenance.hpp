#pragma once
// The maintenance tick that ends every cycle of the scheduler loop. Four
// steps, each on its own period counted in ticks, run in this order when
// their counters line up: reap, periodic tasks, retention, and the
// automatic retry of dead letters (only when a retry delay is configured).
// The claims check is offered every tick and keeps its own time.
// The periodic step also runs once the instant its last look set has come
// (SchedulerState::periodic_check_at), in the tick or on its own when that
// instant falls within the loop's wait. A period of 0 turns its step off.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/result.hpp"
#include "core/scheduler/poll_loop.hpp"
#include "core/scheduler/state.hpp"

namespace drovek::scheduler {

// One step, given its own reading of now; true when it did work.
using MaintenanceStep = std::function<Result<bool>(SchedulerState&, std::int64_t now)>;

struct MaintenanceSteps {
  MaintenanceStep reap;
  MaintenanceStep periodic;
  MaintenanceStep retention;
  MaintenanceStep dlq_retry;
  // Offered every tick, when set: it keeps its own time
  // (maintenance_claims.hpp).
  MaintenanceStep claims = {};
};

MaintenanceSteps default_maintenance_steps();

// True when the periodic step ran and did its work; the loop counts that as
// work done. A step's failure is logged and never leaves the tick.
bool run_maintenance_tick(SchedulerState& state, TickCounters& counters, const MaintenanceSteps& steps);

// How long until the periodic step's look is due by time: none while no
// look is set or the step is off, 0 once it is due.
std::optional<std::chrono::milliseconds> periodic_look_in(SchedulerState& state);

// The periodic step alone, if its look is due by time (and the step is
// on): true when it enqueued a run.
bool run_periodic_look(SchedulerState& state, const MaintenanceSteps& steps);

// The tick a worker's loop runs with the default steps.
bool maintenance_tick(SchedulerState& state, TickCounters& counters);

// What a worker hands to scheduler_main: maintenance_tick, and the periodic
// look with the default steps.
Maintenance worker_maintenance();

}  // namespace drovek::scheduler
