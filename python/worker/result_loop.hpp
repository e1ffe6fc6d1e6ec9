#pragma once
// The calling thread's part of run_worker: wait for results without the
// interpreter lock, finalize them in batches, tell the package, and drain
// for a while once a shutdown is requested.
#include <atomic>
#include <cstdint>
#include <memory>

#include "core/scheduler/job_result.hpp"
#include "core/scheduler/state.hpp"
#include "core/util/channel.hpp"
#include "python/worker/worker_thread.hpp"

namespace drovek::python {

using ResultReceiver = util::Receiver<scheduler::JobResult>;

struct ResultLoop {
  std::shared_ptr<scheduler::SchedulerState> state;
  ResultReceiver& results;
  const std::atomic<bool>& shutdown_requested;
  const WorkerThread& worker;
  std::uint64_t drain_timeout_secs;
};

enum class LoopEnd { Finished, Interrupted };

// Returns Interrupted with the signal handler's exception pending.
LoopEnd run_result_loop(const ResultLoop& loop);

// Goes on finalizing until the worker thread has ended, so that a task
// still running past the drain has its outcome stored; the worker thread
// must already have been told to stop. Interrupted as above.
LoopEnd finalize_until_ended(const ResultLoop& loop);

// Finalizes the results already in the channel, without waiting.
void finalize_queued(const ResultLoop& loop);

}  // namespace drovek::python
