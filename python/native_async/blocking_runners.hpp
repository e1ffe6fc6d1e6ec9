#pragma once
// Threads for blocking work: a job handed over runs on an idle thread, or
// on a new one when none is idle. The caller bounds how much it hands over,
// so the threads never outnumber the jobs it lets run at once. Each thread
// keeps an interpreter thread state while it lives, so the runners must be
// destroyed without the interpreter lock held.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace drovek::python {

class BlockingRunners {
 public:
  BlockingRunners() = default;
  BlockingRunners(const BlockingRunners&) = delete;
  BlockingRunners& operator=(const BlockingRunners&) = delete;
  // Lets every handed-over job run to its end, then joins the threads.
  ~BlockingRunners();

  void run(std::function<void()> work);

 private:
  void serve();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queued_;
  std::size_t idle_ = 0;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace drovek::python
