#pragma once
// The thread that runs the scheduler and the pool for one run_worker call.
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace drovek::python {

class WorkerThread {
 public:
  // Throws std::system_error when the thread cannot be created.
  explicit WorkerThread(std::function<void()> body);
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  // A thread neither joined nor abandoned is abandoned here.
  ~WorkerThread();

  // Whether the body has returned; does not wait.
  bool finished() const { return finished_->load(); }
  // Waits for the body; call without the interpreter lock, which the
  // thread's jobs may need to end.
  void join();
  // Leaves the thread running; it is joined when the interpreter exits, so
  // it never meets a finalizing interpreter. Needs the interpreter lock.
  void abandon();
  // Leaves the thread running, never joined: it waits for tasks that run on
  // until the process ends.
  void detach();

 private:
  std::shared_ptr<std::atomic<bool>> finished_;
  std::thread thread_;
};

}  // namespace drovek::python
