#pragma once
// A shared reference that one thread may replace while others copy it: the
// mutex is held only to copy or swap the pointer, never while the object is
// used or released.
#include <memory>
#include <mutex>
#include <utility>

namespace drovek::util {

template <class T>
class SharedSlot {
 public:
  void set(std::shared_ptr<T> value) {
    std::shared_ptr<T> previous;
    std::lock_guard lock(mutex_);
    previous = std::exchange(value_, std::move(value));
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace drovek::util
