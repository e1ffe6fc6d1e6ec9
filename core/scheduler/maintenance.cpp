#include "core/scheduler/maintenance.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/scheduler/maintenance_claims.hpp"
#include "core/scheduler/maintenance_dlq.hpp"
#include "core/scheduler/maintenance_periodic.hpp"
#include "core/scheduler/maintenance_reap.hpp"
#include "core/scheduler/maintenance_retention.hpp"

namespace drovek::scheduler {

namespace {

constexpr std::string_view kTarget = "drovek::scheduler::maintenance";

// A counter that wraps to 0 does not wake a step that is turned off.
bool due(std::uint32_t counter, std::uint32_t period) { return period != 0 && counter % period == 0; }

// Whether the instant the periodic step's last look set has come; never
// while the step is turned off.
bool periodic_look_due(SchedulerState& state) {
  return state.config.periodic_interval != 0 && state.periodic_check_at &&
         state.clock->now_ms() >= *state.periodic_check_at;
}

// Steps log their own failures; an error one still hands back is logged
// here, so that nothing leaves the tick.
bool run_step(std::string_view name, const MaintenanceStep& step, SchedulerState& state) {
  auto outcome = step(state, state.clock->now_ms());
  if (!outcome.ok()) {
    log::error(kTarget, "{} step failed: {}", name, outcome.error().to_string());
    return false;
  }
  return *outcome;
}

}  // namespace

MaintenanceSteps default_maintenance_steps() {
  MaintenanceSteps steps;
  // Reaping is upkeep, not work: it never shortens the loop's back-off.
  steps.reap = [](SchedulerState& state, std::int64_t now) -> Result<bool> {
    run_reap_step(state, now);
    return false;
  };
  steps.periodic = run_periodic_step;
  steps.retention = run_retention_step;
  steps.dlq_retry = run_dlq_retry_step;
  steps.claims = [](SchedulerState& state, std::int64_t now) -> Result<bool> {
    run_claims_check(state, now);
    return false;
  };
  return steps;
}

bool run_maintenance_tick(SchedulerState& state, TickCounters& counters, const MaintenanceSteps& steps) {
  const SchedulerConfig& config = state.config;
  ++counters.reap;
  ++counters.periodic;
  ++counters.retention;
  bool did = false;
  if (due(counters.reap, config.reap_interval)) run_step("reap", steps.reap, state);
  // Only the periodic step counts as work for the loop. Besides its
  // counter, the time its last look set wakes it, which the loop also runs
  // on its own (run_periodic_look) when it comes within a wait.
  if (due(counters.periodic, config.periodic_interval) || periodic_look_due(state)) {
    state.periodic_check_at.reset();  // the step sets it anew
    did = run_step("periodic", steps.periodic, state);
  }
  if (due(counters.retention, config.cleanup_interval)) run_step("retention", steps.retention, state);
  ++counters.dlq_retry;
  if (due(counters.dlq_retry, config.dlq_auto_retry_interval) && config.dlq_auto_retry_delay_ms) {
    run_step("dead-letter retry", steps.dlq_retry, state);
  }
  if (steps.claims) run_step("claims check", steps.claims, state);
  return did;
}

std::optional<std::chrono::milliseconds> periodic_look_in(SchedulerState& state) {
  if (state.config.periodic_interval == 0 || !state.periodic_check_at) return std::nullopt;
  return std::chrono::milliseconds{std::max<std::int64_t>(0, *state.periodic_check_at - state.clock->now_ms())};
}

bool run_periodic_look(SchedulerState& state, const MaintenanceSteps& steps) {
  if (!periodic_look_due(state)) return false;
  state.periodic_check_at.reset();
  return run_step("periodic", steps.periodic, state);
}

namespace {

const MaintenanceSteps kWorkerSteps = default_maintenance_steps();

}  // namespace

bool maintenance_tick(SchedulerState& state, TickCounters& counters) {
  return run_maintenance_tick(state, counters, kWorkerSteps);
}

Maintenance worker_maintenance() {
  return {maintenance_tick, [](SchedulerState& state) { return run_periodic_look(state, kWorkerSteps); }};
}

}  // namespace drovek::scheduler
