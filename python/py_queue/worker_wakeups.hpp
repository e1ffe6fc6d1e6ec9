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
#include "core/util/per_process.hpp"

namespace drovek::python {

// A forked child wakes none of its parent's workers (their threads did not
// come along) and starts with a table of its own: a thread of the parent
// may have held the table's lock at the fork.
class WorkerWakeups {
 public:
  // Wakes `state`'s loop after every enqueue for as long as the returned
  // registration lives.
  class Registration {
   public:
    Registration(std::shared_ptr<WorkerWakeups> owner, std::shared_ptr<scheduler::SchedulerState> state)
        : owner_(std::move(owner)), state_(std::move(state)) {
      Table& table = owner_->table();
      std::lock_guard lock(table.mutex);
      table.states.push_back(state_);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() {
      Table& table = owner_->table();
      std::lock_guard lock(table.mutex);
      std::erase(table.states, state_);
    }

   private:
    std::shared_ptr<WorkerWakeups> owner_;
    std::shared_ptr<scheduler::SchedulerState> state_;
  };

  void wake() const {
    Table& here = table();
    std::lock_guard lock(here.mutex);
    for (const auto& state : here.states) state->signals.raise_wake();
  }

 private:
  struct Table {
    std::mutex mutex;
    std::vector<std::shared_ptr<scheduler::SchedulerState>> states;
  };

  Table& table() const { return tables_.own(); }

  mutable util::PerProcess<Table> tables_;
};

}  // namespace drovek::python
