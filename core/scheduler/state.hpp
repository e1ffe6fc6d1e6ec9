#pragma once
// The value the scheduler works on, shared by the poll loop and the result
// handler on the worker loop's thread. The maps filled before the loop
// starts are only read afterwards and need no lock; the rest carry their own.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/scheduler/codel.hpp"
#include "core/scheduler/config.hpp"
#include "core/scheduler/held_claims.hpp"
#include "core/scheduler/in_flight.hpp"
#include "core/scheduler/liveness.hpp"
#include "core/scheduler/repeated_error.hpp"
#include "core/scheduler/unreturned_claims.hpp"
#include "core/scheduler/unstored_outcomes.hpp"
#include "core/scheduler/wake_signals.hpp"
#include "core/storage/backend.hpp"
#include "core/storage/job_operations.hpp"
#include "core/util/clock.hpp"

namespace drovek::scheduler {

struct PausedQueueCache {
  std::mutex mutex;
  std::unordered_set<std::string> paused;
  // Monotonic ms of the last refresh; starts at the state's creation, so the
  // first read from storage comes a second after start.
  std::int64_t refreshed_at = 0;
};

struct CodelStates {
  std::mutex mutex;
  std::unordered_map<std::string, CodelQueueState> by_queue;
};

struct SchedulerState {
  SchedulerConfig config;
  std::vector<std::string> queues;  // claims walk them in this order
  // The owner of this scheduler's execution claims; the worker replaces it
  // with its own id before the loop starts, so its heartbeats keep the
  // claims alive.
  std::string scheduler_id;
  std::optional<std::string> namespace_;
  StorageBackend storage;
  std::shared_ptr<util::Clock> clock;

  std::unordered_map<std::string, TaskConfig> task_configs;
  std::unordered_map<std::string, QueueConfig> queue_configs;
  std::unordered_map<std::string, CodelParams> codel_params;
  // Queues whose due jobs are claimed newest first.
  DispatchOrderFlags lifo_queues;

  WakeSignals signals;
  CodelStates codel_state;
  PausedQueueCache paused_cache;
  InFlightRegistry in_flight;
  HeldClaims held_claims;
  // Bumped by the keep-alive and by store calls that could not reach the
  // store; a claim taken before a bump is checked in the store before its
  // job starts.
  LivenessLapses liveness_lapses;
  // Recorded by the worker at its registration and by its keep-alive.
  LandedHeartbeat heartbeat_landed;
  UnstoredOutcomes unstored_outcomes;
  UnreturnedClaims unreturned_claims;
  // Set by a poll that found no free slot in the dispatch channel: how many
  // more finished jobs wake the loop, which would otherwise leave a busy
  // pool waiting out the poll interval each time it drained the channel.
  // Half of what one claim could fill, so a batch poll still claims batches.
  std::atomic<std::uint64_t> finishes_before_refill{0};
  std::once_flag retention_notice;
  // When the periodic step must look at the schedules next (the clock's ms),
  // whatever its tick counter says: at the earliest next run still to come,
  // and a second after its last look at the latest, so that a schedule
  // registered or resumed elsewhere is seen in time. The loop waits for it
  // within its cycles. Absent after a look that failed: then only the
  // counter wakes the step. Used by the scheduler's task only.
  std::optional<std::int64_t> periodic_check_at;
  // Failures logged once while they repeat: the poll's, and those of the
  // stored completion of a batch of results (each then stored one by one,
  // which keeps retrying while the store fails).
  RepeatedErrorLog poll_errors{"drovek::scheduler", "scheduler error"};
  // When the claims check looks next (the clock's ms), and how its
  // failures repeat. Used by the scheduler's task only.
  std::int64_t claims_check_at = 0;
  RepeatedErrorLog claims_check_errors{"drovek::scheduler::maintenance",
                                       "checking the jobs held under this worker's claims failed",
                                       log::Level::Warn};
  RepeatedErrorLog batch_completion_errors{"drovek::scheduler::result_handler",
                                           "batch complete failed; finalizing successes per job", log::Level::Warn};
};

// This scheduler's claim of a token: what its outcomes name. None for an
// empty token (a result of no claim).
std::optional<ExecutionClaim> claim_of(const SchedulerState& state, const std::string& token);

std::shared_ptr<SchedulerState> scheduler_new(StorageBackend storage, std::vector<std::string> queues,
                                              SchedulerConfig config, std::optional<std::string> namespace_,
                                              std::shared_ptr<util::Clock> clock = util::system_clock());

// Installs the task's settings (a later registration of the name replaces
// them) and creates its circuit breaker in storage. A breaker that cannot
// be created is logged; the task still runs with its other settings.
void register_task(SchedulerState& state, const std::string& name, TaskConfig config);

}  // namespace drovek::scheduler
