#pragma once
// The jobs handed to the pool and not yet finalized, per job and per task.
// The poller registers, the result handler releases; its mutex is held only
// around map updates, never across a storage call or a channel send.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace drovek::scheduler {

struct SchedulerState;

class InFlightRegistry {
 public:
  // Registering an id again replaces its task name; counts change only for
  // ids seen for the first time.
  void add(const std::string& job_id, const std::string& task_name);
  // False when the id was not registered.
  bool remove(const std::string& job_id);
  // The number of registered jobs just before removing `job_id`, or none
  // when it was not registered; one lock for both, so a release can tell
  // whether it freed a slot of a full registry.
  std::optional<std::size_t> remove_reporting_size(const std::string& job_id);
  std::size_t size() const;
  bool contains(const std::string& job_id) const;
  std::vector<std::string> job_ids() const;
  std::uint64_t count_for_task(const std::string& task_name) const;

 private:
  bool remove_locked(const std::string& job_id);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> job_tasks_;
  std::unordered_map<std::string, std::uint64_t> per_task_;
};

// The registry is kept only when the scheduler has an in-flight cap.
void in_flight_register(SchedulerState& state, const std::string& job_id, const std::string& task_name);
// Wakes the poll loop when the release freed a slot of a full registry, so
// the freed capacity is used at once instead of after the remaining wait.
void in_flight_release_and_wake(SchedulerState& state, const std::string& job_id);
void in_flight_release(SchedulerState& state, const std::string& job_id);
// False without a cap: with nothing counted, emptiness cannot be known.
bool inflight_is_empty(const SchedulerState& state);
// Whether a try of the job handed to the pool may still run: its result has
// not come in. True without a cap, as nothing is counted then.
bool in_flight_may_run(const SchedulerState& state, const std::string& job_id);

}  // namespace drovek::scheduler
