#pragma once
// The poll loops of the workers that run on this queue in this process. An
// enqueue wakes them, so that a job stored here starts at once instead of at
// the next poll; a job stored by another process is seen by each worker's
// change watch.
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "core/scheduler/state.hpp"

namespace drovek::python {

class WorkerWakeups {
 public:
  // Wakes `state`'s loop after every enqueue for as long as the returned
  // registration lives.
  class Registration {
   public:
    Registration(std::shared_ptr<WorkerWakeups> owner, std::shared_ptr<scheduler::SchedulerState> state)
        : owner_(std::move(owner)), state_(std::move(state)) {
      std::lock_guard lock(owner_->mutex_);
      owner_->states_.push_back(state_);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() {
      std::lock_guard lock(owner_->mutex_);
      std::erase(owner_->states_, state_);
    }

   private:
    std::shared_ptr<WorkerWakeups> owner_;
    std::shared_ptr<scheduler::SchedulerState> state_;
  };

  void wake() const {
    std::lock_guard lock(mutex_);
    for (const auto& state : states_) state->signals.raise_wake();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<scheduler::SchedulerState>> states_;
};

}  // namespace drovek::python
