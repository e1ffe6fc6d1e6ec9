#pragma once
// The borrow counter every Python object of ours carries: -1 while the native
// value is borrowed exclusively, otherwise the number of shared borrows.
// Atomic because the interpreter lock may be released while a borrow is held
// (a method waiting on storage), letting another thread borrow the same object.
#include <atomic>
#include <cstdint>

#include "python/bind/errors.hpp"

namespace drovek::bind {

class BorrowCounter {
 public:
  void acquire_shared() {
    std::int64_t current = count_.load(std::memory_order_relaxed);
    do {
      if (current < 0) raise_runtime_error("Already mutably borrowed");
    } while (!count_.compare_exchange_weak(current, current + 1, std::memory_order_acquire));
  }
  void release_shared() { count_.fetch_sub(1, std::memory_order_release); }

  void acquire_exclusive() {
    std::int64_t expected = 0;
    if (!count_.compare_exchange_strong(expected, -1, std::memory_order_acquire)) raise_runtime_error("Already borrowed");
  }
  void release_exclusive() { count_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::int64_t> count_{0};
};

class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowCounter& counter) : counter_(counter) { counter_.acquire_shared(); }
  ~SharedBorrow() { counter_.release_shared(); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  BorrowCounter& counter_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowCounter& counter) : counter_(counter) { counter_.acquire_exclusive(); }
  ~ExclusiveBorrow() { counter_.release_exclusive(); }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowCounter& counter_;
};

}  // namespace drovek::bind
