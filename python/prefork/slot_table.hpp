#pragma once
// The job each prefork child holds, with its deadline. A child runs one job
// at a time, so each child has one slot; the dispatcher hands a job only to
// a child whose slot is free. Whoever takes a slot out (the child's result,
// the watchdog, the reader that saw the child go, a restart) is the one that
// reports the job, so every job is reported exactly once.
//
// Kept free of the interpreter and of processes, so that it can be tested
// on its own.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/job_operations.hpp"

namespace drovek::python::prefork {

using SteadyTime = std::chrono::steady_clock::time_point;

struct Slot {
  std::string job_id;
  std::string task_name;
  SteadyTime started;
  // Absent for a job whose time-out is below 1 ms: never timed out.
  std::optional<SteadyTime> deadline;
  std::int64_t timeout_ms = 0;
  std::int32_t retry_count = 0;
  std::int32_t max_retries = 0;
  // Which start of the child got the job: a reader or a kill meant for an
  // earlier start of the same child leaves a later start's job alone.
  std::uint64_t child_generation = 0;
  // The claim the job was dispatched under, which its result carries back.
  std::optional<ExecutionClaim> claim = {};
};

class SlotTable {
 public:
  explicit SlotTable(std::size_t children) : slots_(children) {}

  std::size_t size() const { return slots_.size(); }

  bool is_free(std::size_t child) const {
    std::lock_guard lock(mutex_);
    return !slots_.at(child).has_value();
  }

  // How many children hold a job.
  std::size_t occupied() const {
    std::lock_guard lock(mutex_);
    std::size_t held = 0;
    for (const std::optional<Slot>& slot : slots_) held += slot ? 1 : 0;
    return held;
  }

  // The child holding the job, if any.
  std::optional<std::size_t> find(const std::string& job_id) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i] && slots_[i]->job_id == job_id) return i;
    }
    return std::nullopt;
  }

  // Returns the slot it replaced; the dispatcher fills only free slots, so
  // there is none in practice.
  std::optional<Slot> insert(std::size_t child, Slot slot) {
    std::lock_guard lock(mutex_);
    return std::exchange(slots_.at(child), std::move(slot));
  }

  // Whatever the child holds.
  std::optional<Slot> remove(std::size_t child) { return take_when(child, [](const Slot&) { return true; }); }

  // The child's slot only when it holds this job: a late answer for a job
  // already reported never frees another job's slot.
  std::optional<Slot> remove_job(std::size_t child, const std::string& job_id) {
    return take_when(child, [&](const Slot& slot) { return slot.job_id == job_id; });
  }

  // The child's slot only when that start of the child was given it.
  std::optional<Slot> remove_generation(std::size_t child, std::uint64_t generation) {
    return take_when(child, [&](const Slot& slot) { return slot.child_generation == generation; });
  }

  // The slot when its deadline is at or before `now`.
  std::optional<Slot> take_if_expired(std::size_t child, SteadyTime now) {
    return take_when(child, [&](const Slot& slot) { return slot.deadline && now >= *slot.deadline; });
  }

  // Waits until some slot is freed or `limit` has passed.
  void wait_for_free(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const std::uint64_t seen = frees_;
    freed_.wait_for(lock, limit, [&] { return frees_ != seen; });
  }

 private:
  template <class Wanted>
  std::optional<Slot> take_when(std::size_t child, Wanted wanted) {
    std::optional<Slot> taken;
    {
      std::lock_guard lock(mutex_);
      std::optional<Slot>& slot = slots_.at(child);
      if (!slot || !wanted(*slot)) return std::nullopt;
      taken = std::exchange(slot, std::nullopt);
      ++frees_;
    }
    freed_.notify_all();
    return taken;
  }

  // One lock for the table: it is small, and each operation is short.
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t frees_ = 0;
  std::vector<std::optional<Slot>> slots_;
};

}  // namespace drovek::python::prefork
