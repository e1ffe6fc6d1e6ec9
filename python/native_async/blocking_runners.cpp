#include "python/native_async/blocking_runners.hpp"

#include "core/util/our_threads.hpp"
#include "core/util/thread_signals.hpp"
#include "python/native_async/shared_ref.hpp"

namespace drovek::python {

BlockingRunners::~BlockingRunners() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void BlockingRunners::run(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(work));
    // A thread whose job just gave its permit back is not idle yet, but it
    // takes this job once it looks again; a new thread would outlive it idle.
    if (queued_.size() > idle_ && threads_.size() < max_threads_) {
      threads_.push_back(util::start_our_thread([this] { serve(); }));
      return;
    }
  }
  // Woken after the unlock, the idle thread finds the mutex free instead of
  // waiting on it once more.
  ready_.notify_one();
}

void BlockingRunners::serve() {
  // Every job on this thread runs Python code.
  const ThreadStateKept thread_state;
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    ready_.wait(lock, [&] { return !queued_.empty() || closing_; });
    --idle_;
    if (queued_.empty()) return;
    std::function<void()> work = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    {
      // A process the task starts gets the signal mask a plain program's would.
      const util::ApplicationSignals application;
      work();
    }
    work = nullptr;
    lock.lock();
  }
}

}  // namespace drovek::python
