#include "python/worker/worker_thread.hpp"

#include "python/bind/python.hpp"

#include <pthread.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "core/util/our_threads.hpp"
#include "python/bind/errors.hpp"
#include "python/bind/gil.hpp"
#include "python/bind/interpreter_end.hpp"
#include "python/bind/ref.hpp"
#include "python/worker/stop_at_exit.hpp"

namespace drovek::python {

namespace {

// How often the exit looks whether the abandoned threads have ended.
constexpr std::chrono::milliseconds kEndedCheck{20};

// Threads of run_worker calls that ended without joining theirs. They were
// told to stop, and end soon after, unless a task of theirs is in a call
// that does not return to Python.
struct Abandoned {
  struct Thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex mutex;
  std::vector<Thread> threads;
  bool exit_hook_installed = false;
};

// Made as the module loads, never by a first use that a fork could copy
// half-made; outlives every exit hook.
Abandoned* const abandoned_threads = new Abandoned();

Abandoned& abandoned() { return *abandoned_threads; }

// Runs in the child of a fork. The parent's abandoned threads are not the
// child's: its exit must neither wait for them nor join nor detach their
// handles, which name no thread of its own. They are left be, never
// destroyed, and the mutex may have been held by a thread that is gone.
void forget_the_parents_threads() {
  Abandoned& table = abandoned();
  new (&table.mutex) std::mutex();
  new (&table.threads) std::vector<Abandoned::Thread>();
}

[[maybe_unused]] const int forgotten_in_children = pthread_atfork(nullptr, nullptr, &forget_the_parents_threads);

// Before the interpreter finalizes, so that a thread that ends meanwhile
// takes the interpreter lock no more; waits no longer than a leaving
// worker waits for its stopped tasks, and leaves the rest running: a thread
// that takes the lock once the interpreter is ending stops there for good,
// and the exit is not held up by a task that runs on.
PyObject* join_abandoned(PyObject*, PyObject*) {
  std::vector<Abandoned::Thread> threads;
  {
    std::lock_guard lock(abandoned().mutex);
    threads.swap(abandoned().threads);
  }
  bind::without_gil([&] {
    const auto until = std::chrono::steady_clock::now() + kStoppedTasksWait;
    for (Abandoned::Thread& abandoned_thread : threads) {
      while (!abandoned_thread.finished->load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(kEndedCheck);
      }
      if (abandoned_thread.finished->load()) {
        abandoned_thread.thread.join();
      } else {
        abandoned_thread.thread.detach();
      }
    }
  });
  Py_RETURN_NONE;
}

PyMethodDef g_join_abandoned = {"_join_abandoned_worker_threads", &join_abandoned, METH_NOARGS, nullptr};

void install_exit_hook() {
  bind::Ref atexit = bind::check(PyImport_ImportModule("atexit"));
  bind::Ref hook = bind::check(PyCFunction_New(&g_join_abandoned, nullptr));
  bind::check(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
}

}  // namespace

WorkerThread::WorkerThread(std::function<void()> body, std::function<void()> stop)
    : finished_(std::make_shared<std::atomic<bool>>(false)), stop_(std::move(stop)) {
  thread_ = util::start_our_thread([finished = finished_, body = std::move(body)] {
    try {
      body();
    } catch (abi::__forced_unwind&) {
      bind::stop_here_for_good();
    } catch (...) {
    }
    finished->store(true);
  });
}

WorkerThread::~WorkerThread() {
  if (!thread_.joinable()) return;
  try {
    abandon();
  } catch (...) {
    thread_.detach();
  }
}

void WorkerThread::join() {
  if (thread_.joinable()) thread_.join();
}

void WorkerThread::detach() {
  if (thread_.joinable()) thread_.detach();
}

void WorkerThread::abandon() {
  // Left running, it would go on claiming jobs that nobody stores the
  // outcome of, and run its tasks to their end for nothing.
  bind::without_gil([&] { stop_(); });
  std::lock_guard lock(abandoned().mutex);
  if (!abandoned().exit_hook_installed) {
    install_exit_hook();
    abandoned().exit_hook_installed = true;
  }
  abandoned().threads.push_back({std::move(thread_), finished_});
}

}  // namespace drovek::python
