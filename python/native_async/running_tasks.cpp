#include "python/native_async/running_tasks.hpp"

namespace drovek::python {

RunningTasks::Watching::Watching(RunningTasks& tasks, DeadlineWatch& watch) : tasks_(tasks) {
  std::lock_guard lock(tasks_.mutex_);
  tasks_.watch_ = &watch;
}

RunningTasks::Watching::~Watching() {
  std::lock_guard lock(tasks_.mutex_);
  tasks_.watch_ = nullptr;
}

bool RunningTasks::enter(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  if (leaving_) return false;
  jobs_.insert(job_id);
  return true;
}

void RunningTasks::leave(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  if (auto found = jobs_.find(job_id); found != jobs_.end()) jobs_.erase(found);
}

void RunningTasks::stop_all() {
  // Under the mutex, so that the watch outlives the stop: the pool task
  // lets go of it only once its runners have ended.
  std::lock_guard lock(mutex_);
  leaving_ = true;
  if (watch_ != nullptr) watch_->stop_all();
}

std::vector<std::string> RunningTasks::job_ids() {
  std::lock_guard lock(mutex_);
  return {jobs_.begin(), jobs_.end()};
}

}  // namespace drovek::python
