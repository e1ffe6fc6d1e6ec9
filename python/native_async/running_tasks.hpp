#pragma once
// The synchronous jobs of the native pool, each from before its start check
// until its result has been sent, and the watch of the pool task that runs
// them. A worker that leaves while its process lives on stops their task
// functions through it, and gives back only the jobs that have left: a job
// still here may still be running its task. A job counts from before its
// start check, so that one about to start as the worker leaves is either
// refused or stopped as its function starts.
//
// Every call is made without the interpreter lock: stop_all takes it while
// holding the mutex.
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "python/native_async/deadline_watch.hpp"

namespace drovek::python {

class RunningTasks {
 public:
  // The pool task's watch, from before its runners start until they have
  // all ended.
  class Watching {
   public:
    Watching(RunningTasks& tasks, DeadlineWatch& watch);
    ~Watching();
    Watching(const Watching&) = delete;
    Watching& operator=(const Watching&) = delete;

   private:
    RunningTasks& tasks_;
  };

  // False once the worker is leaving: the job must not start.
  bool enter(const std::string& job_id);
  void leave(const std::string& job_id);
  // Lets no more jobs in, and stops every task function, those that start
  // from now on included.
  void stop_all();
  // The jobs in, whose task may still be running.
  std::vector<std::string> job_ids();

 private:
  std::mutex mutex_;
  std::unordered_multiset<std::string> jobs_;
  DeadlineWatch* watch_ = nullptr;
  bool leaving_ = false;
};

}  // namespace drovek::python
