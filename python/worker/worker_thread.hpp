#pragma once
// The thread that runs the scheduler and the pool for one run_worker call.
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace drovek::python {

class WorkerThread {
 public:
  // `stop` asks the body to end, and stops what it runs where it can: for
  // a thread that is left running. Throws std::system_error when the
  // thread cannot be created.
  WorkerThread(std::function<void()> body, std::function<void()> stop);
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  // A thread neither joined nor detached is abandoned here.
  ~WorkerThread();

  // Whether the body has returned; does not wait.
  bool finished() const { return finished_->load(); }
  // Waits for the body; call without the interpreter lock, which the
  // thread's jobs may need to end.
  void join();
  // Leaves the thread running, never waited for: it waits for tasks that
  // were stopped already, or could not be, and end with the process.
  void detach();

 private:
  // Stops the body and leaves the thread running; the interpreter's exit
  // waits a while for it to end. Needs the interpreter lock.
  void abandon();

  std::shared_ptr<std::atomic<bool>> finished_;
  std::function<void()> stop_;
  std::thread thread_;
};

}  // namespace drovek::python
