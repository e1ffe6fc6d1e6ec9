#pragma once
// The scheduler's loop: wait for shutdown, a wake-up or the back-off
// timer; then poll until the poller runs dry and run one maintenance tick.
//
// How a worker drives the scheduler:
//   auto state = scheduler_new(storage, queues, config, namespace_);
//   state->scheduler_id = worker_id;           // before anything runs
//   register_task(*state, name, task_config);  // and fill queue_configs,
//                                              // codel_params, lifo_queues
//   auto [jobs_tx, jobs_rx] = util::make_channel<DispatchedJob>(capacity);
//   std::thread t([&] { scheduler_main(state, std::move(jobs_tx), pool_task, push_dispatch,
//                                      worker_maintenance()); });
//     pool_task runs the execution pool on jobs_rx until it reports Closed.
//   finalize_batch(*state, results)  (result_handler.hpp), on the worker's
//     own thread, one outcome or error per result, in input order.
//   request_shutdown(*state) (the same as state->signals.raise_shutdown())
//     from any thread: the loop ends at its next wait and lets go of
//     jobs_tx, which closes the channel; scheduler_main returns once the
//     pool task has ended too. inflight_is_empty(*state) (in_flight.hpp)
//     tells the worker when every dispatched job has been finalized.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/scheduler/dispatched_job.hpp"
#include "core/scheduler/state.hpp"
#include "core/scheduler/wake_signals.hpp"
#include "core/storage/job.hpp"
#include "core/util/channel.hpp"
#include "core/util/clock.hpp"

namespace drovek::scheduler {

using DispatchSender = util::Sender<DispatchedJob>;

// One counter per maintenance step; they wrap on overflow.
struct TickCounters {
  std::uint32_t reap = 0;
  std::uint32_t periodic = 0;
  std::uint32_t retention = 0;
  std::uint32_t dlq_retry = 0;
};

// A maintenance tick: true when it did work.
using MaintenanceTick = std::function<bool(SchedulerState&, TickCounters&)>;

// The maintenance of a scheduler's loop: `tick` ends every cycle; `look`
// is the periodic step run alone when the instant its last look set
// (SchedulerState::periodic_check_at) comes within a wait, true when it
// enqueued a run. Either may be left out.
struct Maintenance {
  MaintenanceTick tick;
  std::function<bool(SchedulerState&)> look;
};

// What one poll did: handed work out, found none, or met a failing store.
enum class PollOutcome { Idle, Work, Failed };

struct CycleSteps {
  std::function<PollOutcome()> poll;
  std::function<bool()> maintain;  // true when it did work
  // Work due at an instant of its own: how long until then (none while
  // nothing is due), and the work itself, run alone when that instant comes
  // before the cycle's wait runs out; true when it made work for the
  // poller. Either left out, the loop waits on the cycle's timer alone.
  std::function<std::optional<std::chrono::milliseconds>()> timed_in = {};
  std::function<bool()> timed = {};
};

// Runs cycles until shutdown. A timed step that comes within a cycle's wait
// runs alone and the wait goes on to its end, unless the step made work:
// then the cycle starts at once, so that work is polled without delay. Errors of the steps are theirs to log; none
// ends the loop. After a failed poll the loop backs off, the pause growing
// while the store keeps failing, and no wake-up cuts it short: a failing
// write can itself look like a change to the store, and the loop must not
// wake itself.
void run_poll_loop(WakeSignals& signals, util::Clock& clock, std::chrono::milliseconds base, const CycleSteps& steps);

// Raised from any thread; a raise while the loop is busy is kept: the
// cycle stops repeating its poll, runs its maintenance tick, and the next
// wait ends at once.
void request_shutdown(SchedulerState& state);

// The poll loop over the state. `sender` is the dispatch channel's only
// sender: it is let go when the loop ends, which closes the channel and
// tells the pool that no more jobs come.
void scheduler_run(const std::shared_ptr<SchedulerState>& state, DispatchSender sender,
                   const Maintenance& maintenance = {});

// Runs the poll loop and the execution pool's task side by side on their
// own threads and returns when both have ended. A fault that ends either is
// dropped here; each side logs its own failures. Without maintenance a
// cycle runs none.
void scheduler_main(const std::shared_ptr<SchedulerState>& state, DispatchSender sender,
                    std::function<void()> pool_task, bool push_dispatch, Maintenance maintenance = {});

}  // namespace drovek::scheduler
