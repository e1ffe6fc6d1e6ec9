#pragma once
// One value per process, for what a forked child shares with its parent in
// memory but must not share in use: a pool of connections, a table of the
// workers that run in this process. The process that
// made the first value keeps it; a process forked from it makes its own at
// its first use and leaves the inherited one be for good, never destroyed.
// Threads of the parent, which the child does not have, may have held its
// locks or waited on its conditions at the fork: such a lock never comes
// free in the child, and destroying such a condition hangs (the C library
// waits for its waiters).
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <utility>

#include "core/result.hpp"

namespace drovek::util {

template <class T>
class PerProcess {
 public:
  PerProcess() : PerProcess(std::make_shared<T>()) {}
  explicit PerProcess(std::shared_ptr<T> first) : held_(new Held{getpid(), std::move(first)}) {}
  ~PerProcess() {
    Held* held = held_.load();
    if (held->owner == getpid()) delete held;
  }
  PerProcess(const PerProcess&) = delete;
  PerProcess& operator=(const PerProcess&) = delete;

  // This process's value: one look at the process id, once made. In a
  // forked child, a first use calls `make(inherited)`, which lets go of
  // what it safely can of the inherited value and returns the child's own
  // (a Result of a shared_ptr); a failure is returned, and the next use
  // tries again. Two threads of the child that make one at once keep the
  // first installed; the other is dropped unused. No lock is held
  // meanwhile, so a first use waits for nothing but its own making.
  template <class Make>
  Result<T*> get(Make&& make) {
    const pid_t pid = getpid();
    Held* held = held_.load(std::memory_order_acquire);
    if (held->owner == pid) return held->value.get();
    auto made = std::forward<Make>(make)(*held->value);
    if (!made.ok()) return std::move(made).error();
    auto own = std::make_unique<Held>(Held{pid, std::move(made).value()});
    while (!held_.compare_exchange_weak(held, own.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
      if (held->owner == pid) return held->value.get();
    }
    // The inherited one, `held`, is left be.
    return own.release()->value.get();
  }

  // For a value that a child starts empty (a table of this process's own
  // workers or claims): a first use in a child makes a new T, never
  // reading the inherited one, whose lock a thread of the parent may have
  // held at the fork.
  T& own() {
    return *get([](T&) -> Result<std::shared_ptr<T>> { return std::make_shared<T>(); }).value();
  }

 private:
  struct Held {
    pid_t owner;
    std::shared_ptr<T> value;
  };
  std::atomic<Held*> held_;
};

}  // namespace drovek::util
