#pragma once
// The pool a queue's running worker uses, for a cancellation to reach it.
#include <memory>
#include <mutex>
#include <utility>

#include "core/worker/execution_pool.hpp"

namespace drovek::python {

using worker::DispatchReceiver;
using worker::ExecutionPool;
using worker::ResultSender;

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
