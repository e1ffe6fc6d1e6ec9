/*
 * Keeps two maps in step under one mutex: the task of each registered job, and the number of
 * registered jobs per task. The free functions tie the registry to the configured cap: a job is
 * added at registration, and its release removes it and may wake the poll loop. Without a cap they
 * leave the registry untouched and answer from the cap's absence alone.
 */
#include "core/scheduler/in_flight.hpp"

#include "core/scheduler/state.hpp"

namespace drovek::scheduler {

void InFlightRegistry::add(const std::string& job_id, const std::string& task_name) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = job_tasks_.try_emplace(job_id, task_name);
  if (inserted) {
    ++per_task_[task_name];
  } else {
    it->second = task_name;
  }
}

// The caller holds the mutex, which is not recursive, so this must not lock it again. The task
// name stored with the job picks the count to lower, so callers need only the id.
bool InFlightRegistry::remove_locked(const std::string& job_id) {
  const auto it = job_tasks_.find(job_id);
  if (it == job_tasks_.end()) return false;
  const auto count = per_task_.find(it->second);
  // A count that reaches 0 is erased, so the map does not grow with every task name ever seen;
  // count_for_task reads a missing entry as 0.
  if (count != per_task_.end() && --count->second == 0) per_task_.erase(count);
  job_tasks_.erase(it);
  return true;
}

bool InFlightRegistry::remove(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  return remove_locked(job_id);
}

std::optional<std::size_t> InFlightRegistry::remove_reporting_size(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  const std::size_t before = job_tasks_.size();
  if (!remove_locked(job_id)) return std::nullopt;
  return before;
}

std::vector<std::string> InFlightRegistry::job_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(job_tasks_.size());
  for (const auto& [job_id, task] : job_tasks_) ids.push_back(job_id);
  return ids;
}

std::size_t InFlightRegistry::size() const {
  std::lock_guard lock(mutex_);
  return job_tasks_.size();
}

bool InFlightRegistry::contains(const std::string& job_id) const {
  std::lock_guard lock(mutex_);
  return job_tasks_.contains(job_id);
}

std::uint64_t InFlightRegistry::count_for_task(const std::string& task_name) const {
  std::lock_guard lock(mutex_);
  const auto it = per_task_.find(task_name);
  return it == per_task_.end() ? 0 : it->second;
}

void in_flight_register(SchedulerState& state, const std::string& job_id, const std::string& task_name) {
  if (state.config.in_flight_cap) state.in_flight.add(job_id, task_name);
}

void in_flight_release_and_wake(SchedulerState& state, const std::string& job_id) {
  if (!state.config.in_flight_cap) return;
  const auto held_before = state.in_flight.remove_reporting_size(job_id);
  // With a cap of 10, a release from 10 jobs wakes the loop, while one from 9 does not, as a slot
  // was already free. An unregistered id wakes nothing.
  if (held_before && *held_before >= *state.config.in_flight_cap) state.signals.raise_wake();
}

void in_flight_release(SchedulerState& state, const std::string& job_id) {
  if (state.config.in_flight_cap) state.in_flight.remove(job_id);
}

bool inflight_is_empty(const SchedulerState& state) {
  return state.config.in_flight_cap && state.in_flight.size() == 0;
}

bool in_flight_may_run(const SchedulerState& state, const std::string& job_id) {
  return !state.config.in_flight_cap || state.in_flight.contains(job_id);
}

}  // namespace drovek::scheduler
