#pragma once
// What a queue needs of the execution pool of a worker running in the same
// process: a way to pass a cancellation on. The worker runtime fills the
// queue's slot while its pool runs.
#include <memory>
#include <mutex>
#include <string>

namespace drovek::python {

class ExecutionPool {
 public:
  virtual ~ExecutionPool() = default;
  // Reports nothing back; a job the pool does not run is ignored.
  virtual void cancel(const std::string& job_id) = 0;
};

// Shared between the queue and the worker loop, which may run on another
// thread; the mutex is held only to copy or replace the handle.
class ActivePoolSlot {
 public:
  void set(std::shared_ptr<ExecutionPool> pool) {
    std::lock_guard lock(mutex_);
    pool_ = std::move(pool);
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
