#pragma once
// A counting semaphore whose permits may be given back from any thread, even
// after the task that acquired them has ended: a coroutine job can outlive
// the pool task that admitted it.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace drovek::python {

class PermitPool {
 public:
  explicit PermitPool(std::uint64_t permits) : capacity_(permits), available_(permits) {}

  // False once the pool is closed: the waiter must not start another job.
  bool acquire() {
    std::unique_lock lock(mutex_);
    returned_.wait(lock, [&] { return available_ > 0 || closed_; });
    if (closed_) return false;
    --available_;
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    returned_.notify_all();
  }

  // The permits acquired and not yet given back.
  std::uint64_t in_use() {
    std::lock_guard lock(mutex_);
    return capacity_ - available_;
  }

  void release(std::uint32_t count) {
    {
      std::lock_guard lock(mutex_);
      available_ += count;
    }
    returned_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable returned_;
  const std::uint64_t capacity_;
  std::uint64_t available_;
  bool closed_ = false;
};

// One acquired permit; the count goes back to its pool when released.
struct Permit {
  std::shared_ptr<PermitPool> pool;
  std::uint32_t count = 1;

  void give_back() {
    if (pool) pool->release(count);
    pool.reset();
  }
};

}  // namespace drovek::python
