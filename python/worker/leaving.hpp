#pragma once
// A worker that leaves without waiting for its running jobs to end: it
// stores what it can, stops its running jobs where its pool can, and gives
// its jobs back to the queue, then either ends the process at once or, as
// the interpreter ends, returns from run_worker.
#include <memory>
#include <optional>
#include <string>

#include "core/scheduler/state.hpp"
#include "python/bind/ref.hpp"
#include "python/execution_pool.hpp"
#include "python/py_queue/py_queue.hpp"
#include "python/py_queue/worker_wakeups.hpp"
#include "python/worker/claims_held_here.hpp"
#include "python/worker/keepalive.hpp"
#include "python/worker/result_loop.hpp"
#include "python/worker/worker_thread.hpp"

namespace drovek::python {

// Everything a running call holds, so that every way out can let go of it
// in the right order.
struct Running {
  std::shared_ptr<scheduler::SchedulerState> state;
  std::optional<ClaimsHeldHere> claims_here;
  std::optional<KeepAlive> keepalive;
  std::optional<WorkerWakeups::Registration> wakeups;
  std::shared_ptr<ExecutionPool> pool;
  bind::Ref executor;
};

// Why a worker leaves without waiting for its running jobs.
enum class Leaving {
  // An interrupt during a stop: the user wants the process gone now.
  Interrupted,
  // The drain window of a stop passed, and the caller asked to leave then.
  DrainPassed,
};

// Gives every job back, then exits the process at once: a running task
// cannot be stopped any other way, and left running it would run twice.
// The status is that of an interrupt when one began the stop.
[[noreturn]] void leave_at_once(const PyQueue& queue, Running& running, const ResultLoop& loop,
                                const std::string& worker_id, Leaving why);

// The interpreter is ending and the drain window has passed: every task
// still running is stopped where it runs, a coroutine cancelled, and the
// caller returns from run_worker, for the process is about to end with its
// own status. A job goes back once its task has left; one whose thread
// stays in a call that does not come back to Python, or whose coroutine's
// event loop such a call holds up, keeps its job, as the worker thread that
// waits for it runs on, until the process ends.
void leave_at_interpreter_end(const PyQueue& queue, Running& running, WorkerThread& worker, const ResultLoop& loop,
                              const std::string& worker_id);

}  // namespace drovek::python
