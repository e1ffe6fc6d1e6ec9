#pragma once
// Threads for blocking work: a job handed over runs on an idle thread, or
// on a new one when none is idle, up to `max_threads`; past that it waits
// for the next thread to finish its job. The caller hands over no more jobs
// at once than that. Each thread keeps an interpreter thread state while it
// lives, so the runners must be destroyed without the interpreter lock held.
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
  explicit BlockingRunners(std::size_t max_threads) : max_threads_(max_threads) {}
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
  const std::size_t max_threads_;
  std::size_t idle_ = 0;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace drovek::python
