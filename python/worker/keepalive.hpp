#pragma once
// The worker's own keep-alive: a thread that stamps the worker's heartbeat
// every few seconds without ever taking the interpreter lock. The package's
// heartbeat runs Python code and stops while a task holds the lock (a long
// call into a C extension); without this one, recovery elsewhere would take
// such a worker for dead and run its jobs a second time while they still run.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/storage/backend.hpp"

namespace drovek::python {

class KeepAlive {
 public:
  static constexpr std::chrono::seconds kInterval{5};

  // Throws std::system_error when the thread cannot be created.
  KeepAlive(StorageBackend backend, std::string worker_id);
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;
  // Stops the thread and waits for a stamp in progress; call without the
  // interpreter lock held for as long as a storage call may take.
  ~KeepAlive();

 private:
  void run();

  const StorageBackend backend_;
  const std::string worker_id_;
  std::mutex mutex_;
  std::condition_variable stop_requested_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace drovek::python
