#pragma once
// An execution pool turns claimed jobs into results. Its owner (the worker
// loop, or an attached executor) starts it with the two channel ends and
// runs the task it returns to its end. Each job comes with the claim it was
// dispatched under, and every result the pool reports for it carries that
// claim back.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/scheduler/dispatched_job.hpp"
#include "core/scheduler/job_result.hpp"
#include "core/storage/job.hpp"
#include "core/util/channel.hpp"

namespace drovek::worker {

using DispatchReceiver = util::Receiver<scheduler::DispatchedJob>;
using ResultSender = util::Sender<scheduler::JobResult>;

class ExecutionPool {
 public:
  virtual ~ExecutionPool() = default;
  // The pool's task: the caller runs it to its end. It ends when the
  // dispatch channel is closed and empty, or when a job arrives after stop,
  // and lets go of the result sender as it ends.
  virtual std::function<void()> start(DispatchReceiver jobs, ResultSender results) = 0;
  // Raises the stop flag; answers whether it was already raised.
  virtual bool stop() = 0;
  // The jobs the pool has started and not yet reported.
  virtual std::size_t running_jobs() = 0;
  // For a worker that leaves without waiting for its jobs to end: stops
  // every running job where the pool can, reporting none that it stopped;
  // they go back to the queue with every other job the worker holds.
  virtual void abandon_running() = 0;
  // After abandon_running: the jobs whose task may still run in this
  // process, not yet stopped or past reach (a call that does not come back).
  // A worker that leaves while its process lives on must not give them
  // back. None for a pool that stops every job at once.
  virtual std::vector<std::string> jobs_still_running() { return {}; }
  // Best effort; a job the pool does not run is ignored.
  virtual void cancel(const std::string& job_id) = 0;
};

}  // namespace drovek::worker
