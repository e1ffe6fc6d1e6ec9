#pragma once
// The calling thread's part of run_worker: wait for results without the
// interpreter lock, finalize them in batches, tell the package, keep the
// outcomes that could not be stored for another try, and drain for a while
// once a shutdown is requested.
//
// An interrupt (a Python signal handler that raises, Ctrl-C above all) is
// a shutdown request the first time: nothing more is claimed or started,
// running jobs finish and their outcomes are stored within the drain
// window, and the exception is raised once the worker has stopped. An
// interrupt once the worker is stopping, for whatever reason, leaves at
// once.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/scheduler/job_result.hpp"
#include "core/scheduler/state.hpp"
#include "core/util/channel.hpp"
#include "python/execution_pool.hpp"
#include "python/native_async/py_calls.hpp"
#include "python/worker/outcome_retries.hpp"
#include "python/worker/worker_thread.hpp"

namespace drovek::python {

using ResultReceiver = util::Receiver<scheduler::JobResult>;

// What the loop keeps from one phase to the next.
struct LoopHeld {
  explicit LoopHeld(std::shared_ptr<scheduler::SchedulerState> state) : retries(std::move(state)) {}
  OutcomeRetries retries;
  // The first interrupt's exception, raised again once the worker stopped.
  std::optional<CaughtError> interrupt;
  // Set once a stop has begun (a shutdown request or the first interrupt).
  bool stopping = false;
  // The end of the drain window, from the shutdown request (or from the
  // loop's end when the pool side stopped by itself).
  std::optional<std::chrono::steady_clock::time_point> drain_deadline;
  // The task runs whose end the pool reported, in all and once the stop had
  // begun: what the worker's last line says it finished.
  std::size_t runs_ended = 0;
  std::size_t runs_ended_stopping = 0;
};

struct ResultLoop {
  std::shared_ptr<scheduler::SchedulerState> state;
  std::shared_ptr<ExecutionPool> pool;
  ResultReceiver& results;
  std::atomic<bool>& shutdown_requested;
  const WorkerThread& worker;
  std::uint64_t drain_timeout_secs;
  // Whether the process leaves once the drain window has passed, rather
  // than wait for the jobs still running; only said in the stop's log line.
  bool leaves_after_drain;
  LoopHeld& held;
};

enum class LoopEnd { Finished, Interrupted };

// Returns Interrupted for an interrupt during a stop, its exception
// pending.
LoopEnd run_result_loop(const ResultLoop& loop);

// Keeps the exception of a first interrupt (the pending one) and stops the
// worker as a shutdown request does.
void note_first_interrupt(const ResultLoop& loop);

// Goes on finalizing until the worker thread has ended, so that a task
// still running past the drain has its outcome stored; the worker thread
// must already have been told to stop. Once the interpreter is ending, it
// waits no longer than the drain window. Interrupted as above.
LoopEnd finalize_until_ended(const ResultLoop& loop);

// Finalizes the results already in the channel, without waiting.
void finalize_queued(const ResultLoop& loop);

// Tries the outcomes not stored yet until they are or the drain window has
// passed, then logs what is left as lost. Interrupted as above.
LoopEnd store_what_is_left(const ResultLoop& loop);

// Tries every outcome not stored yet once more, due or not, and logs what
// still fails as lost.
void store_last_time(const ResultLoop& loop);

}  // namespace drovek::python
