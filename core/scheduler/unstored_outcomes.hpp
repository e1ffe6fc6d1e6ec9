#pragma once
// The jobs whose outcome the worker holds but could not store yet (the store
// was locked, full or away). Their rows still read Running, so maintenance
// leaves them alone: failing one for a time-out meanwhile would record a
// success as a failure, or run it again.
#include <mutex>
#include <string>
#include <unordered_set>

namespace drovek::scheduler {

class UnstoredOutcomes {
 public:
  void add(const std::string& job_id) {
    std::lock_guard lock(mutex_);
    job_ids_.insert(job_id);
  }
  void remove(const std::string& job_id) {
    std::lock_guard lock(mutex_);
    job_ids_.erase(job_id);
  }
  bool contains(const std::string& job_id) const {
    std::lock_guard lock(mutex_);
    return job_ids_.contains(job_id);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> job_ids_;
};

}  // namespace drovek::scheduler
