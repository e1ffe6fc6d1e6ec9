#pragma once
// The worker's own keep-alive: a thread that stamps the worker's heartbeat
// every few seconds without ever taking the interpreter lock. The package's
// heartbeat runs Python code and stops while a task holds the lock (a long
// call into a C extension); without this one, recovery elsewhere would take
// such a worker for dead and run its jobs a second time while they still run.
// A stamp that fails, or lands so late that the worker may have looked dead
// meanwhile (the process was frozen, the store out of reach or slow to
// answer), is a lapse: the claims taken before it are checked in the store
// before their jobs start. Each stamp that lands is recorded with the time
// it stored, from which a claim's freshness is measured
// (core/scheduler/liveness.hpp).
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/scheduler/state.hpp"
#include "core/storage/backend.hpp"

namespace drovek::python {

class KeepAlive {
 public:
  static constexpr std::chrono::seconds kInterval{5};

  // Starts from the heartbeat the registration stamped, which the worker
  // has recorded in `state`. Throws std::system_error when the thread
  // cannot be created.
  KeepAlive(StorageBackend backend, std::string worker_id, std::shared_ptr<scheduler::SchedulerState> state);
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;
  // Stops the thread and waits for a stamp in progress; call without the
  // interpreter lock held for as long as a storage call may take.
  ~KeepAlive();

 private:
  void run();

  const StorageBackend backend_;
  const std::string worker_id_;
  const std::shared_ptr<scheduler::SchedulerState> state_;
  std::mutex mutex_;
  std::condition_variable stop_requested_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace drovek::python
