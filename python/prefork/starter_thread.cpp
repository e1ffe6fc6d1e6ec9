#include "python/prefork/starter_thread.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <new>
#include <thread>

#include "core/util/our_threads.hpp"
#include "core/util/thread_name.hpp"

namespace drovek::python::prefork {

namespace {

struct StarterState {
  std::mutex mutex;
  std::condition_variable queued;
  std::deque<std::packaged_task<void()>> starts;
  bool running = false;
};

// In storage of its own, so that a forked child can begin afresh: what it
// inherits names a thread that did not come along.
alignas(StarterState) unsigned char storage[sizeof(StarterState)];

void before_fork();
void after_fork_in_parent();
void after_fork_in_child();

StarterState& state() { return *std::launder(reinterpret_cast<StarterState*>(storage)); }

// Built, and its fork handlers installed, as the module loads: built by a
// first start instead, a fork meanwhile could leave the child waiting for
// ever on its own first start.
[[maybe_unused]] const int installed = [] {
  new (storage) StarterState();
  return pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
}();

// Held across fork(), so that the child never copies it locked by a thread
// that does not exist there.
void before_fork() { state().mutex.lock(); }
void after_fork_in_parent() { state().mutex.unlock(); }
void after_fork_in_child() { new (storage) StarterState(); }

[[noreturn]] void serve(StarterState& starter) {
  util::name_this_thread("drovek-starter");
  std::unique_lock lock(starter.mutex);
  while (true) {
    starter.queued.wait(lock, [&] { return !starter.starts.empty(); });
    std::packaged_task<void()> start = std::move(starter.starts.front());
    starter.starts.pop_front();
    lock.unlock();
    start();
    lock.lock();
  }
}

}  // namespace

void run_on_starter_thread(const std::function<void()>& start) {
  StarterState& starter = state();
  std::packaged_task<void()> task([&start] { start(); });
  std::future<void> done = task.get_future();
  {
    std::lock_guard lock(starter.mutex);
    if (!starter.running) {
      // Never joined: it ends with the process, which is the point.
      util::start_our_thread([&starter] { serve(starter); }).detach();
      starter.running = true;
    }
    starter.starts.push_back(std::move(task));
  }
  starter.queued.notify_one();
  done.get();
}

}  // namespace drovek::python::prefork
