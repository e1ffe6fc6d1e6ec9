#pragma once
// An execution pool turns claimed jobs into results. The worker loop starts
// it with the two channel ends; a queue reaches a running pool only to pass
// a cancellation on.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/scheduler/job_result.hpp"
#include "core/storage/job.hpp"
#include "core/util/channel.hpp"

namespace drovek::python {

using DispatchReceiver = util::Receiver<Job>;
using ResultSender = util::Sender<scheduler::JobResult>;

class ExecutionPool {
 public:
  virtual ~ExecutionPool() = default;
  // The pool's task: the caller runs it to its end. It ends when the
  // dispatch channel is closed and empty, or when a job arrives after stop.
  virtual std::function<void()> start(DispatchReceiver jobs, ResultSender results) = 0;
  // Raises the stop flag; answers whether it was already raised.
  virtual bool stop() = 0;
  // The jobs the pool has started and not yet reported.
  virtual std::size_t running_jobs() = 0;
  // For a process about to end without waiting for its jobs: stops every
  // running job where the pool can, reporting none of them; they go back to
  // the queue with every other job the worker holds.
  virtual void abandon_running() = 0;
  // Best effort; a job the pool does not run is ignored.
  virtual void cancel(const std::string& job_id) = 0;
};

// Shared between the queue and the worker loop, which may run on another
// thread; the mutex is held only to copy or replace the handle.
class ActivePoolSlot {
 public:
  void set(std::shared_ptr<ExecutionPool> pool) {
    std::shared_ptr<ExecutionPool> previous;
    std::lock_guard lock(mutex_);
    previous = std::exchange(pool_, std::move(pool));
  }
  std::shared_ptr<ExecutionPool> get() const {
    std::lock_guard lock(mutex_);
    return pool_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<ExecutionPool> pool_;
};

}  // namespace drovek::python
