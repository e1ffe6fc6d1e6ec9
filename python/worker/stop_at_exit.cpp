#include "python/worker/stop_at_exit.hpp"

#include "python/bind/python.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>

#include "core/log.hpp"
#include "python/bind/errors.hpp"
#include "python/bind/gil.hpp"
#include "python/bind/ref.hpp"

namespace drovek::python {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "drovek::worker";
// Past the longest drain window: the time a worker takes to stop its
// running tasks and wait for them, store the outcomes it has, give its jobs
// back and deregister.
constexpr std::chrono::seconds kLeavingTime = kStoppedTasksWait + std::chrono::seconds{10};
// How often the wait looks for a Ctrl-C.
constexpr std::chrono::milliseconds kSignalCheck{100};
// Kept within what a deadline on the steady clock can hold.
constexpr std::uint64_t kCenturySecs = 100ULL * 365 * 24 * 3600;

struct Workers {
  std::mutex mutex;
  std::condition_variable changed;
  // Keyed by the order of their start, so that a worker removes its own
  // entry even from a table that a fork started anew.
  std::map<std::uint64_t, StoppedAtExit::Entry> running;
  std::uint64_t next_key = 0;
  std::atomic<bool> ending{false};
  std::atomic<bool> leave_now{false};
  // Touched with the interpreter lock only.
  bool hook_installed = false;
};

// Made as the module loads, never by a first use that a fork could copy
// half-made; outlives every exit hook.
Workers* const table_of_workers = new Workers();

Workers& workers() { return *table_of_workers; }

// Runs in the child of a fork, where no worker of the parent runs and the
// mutex may have been held by a thread that is gone.
void forget_the_parents_workers() {
  Workers& table = workers();
  new (&table.mutex) std::mutex();
  new (&table.changed) std::condition_variable();
  new (&table.running) std::map<std::uint64_t, StoppedAtExit::Entry>();
}

// Asks every worker to stop, then waits until each has returned, or its
// drain window and the time to leave have passed. Needs the lock.
PyObject* stop_workers(PyObject*, PyObject*) {
  return bind::guarded([]() -> PyObject* {
    Workers& table = workers();
    std::size_t count = 0;
    std::uint64_t longest = 0;
    {
      std::lock_guard lock(table.mutex);
      table.ending = true;
      for (auto& [key, entry] : table.running) {
        entry.shutdown_requested->store(true);
        longest = std::max(longest, entry.drain_secs);
      }
      count = table.running.size();
    }
    if (count == 0) Py_RETURN_NONE;
    log::info(kTarget, "[drovek] the interpreter is ending: stopping {} worker{} of this process", count,
              count == 1 ? "" : "s");
    auto until = Clock::now() + std::chrono::seconds(std::min(longest, kCenturySecs)) + kLeavingTime;
    while (true) {
      const bool all_returned = bind::without_gil([&] {
        std::unique_lock lock(table.mutex);
        return table.changed.wait_until(lock, std::min(Clock::now() + kSignalCheck, until),
                                        [&] { return table.running.empty(); });
      });
      if (all_returned || Clock::now() >= until) break;
      if (PyErr_CheckSignals() < 0) {
        // The interrupt is answered here: the interpreter is ending anyway.
        PyErr_Clear();
        // A third one waits no longer.
        if (table.leave_now.exchange(true)) break;
        log::warn(kTarget, "[drovek] interrupted while stopping: the running jobs go back to the queue now");
        until = std::min(until, Clock::now() + kLeavingTime);
      }
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef g_stop_workers = {"_stop_drovek_workers_at_exit", &stop_workers, METH_NOARGS, nullptr};

// threading runs its own at-exit hooks before it joins the non-daemon
// threads; atexit's come after that join, too late for a worker on such a
// thread.
void install_hook() {
  Workers& table = workers();
  if (table.hook_installed) return;
  bind::Ref threading = bind::check(PyImport_ImportModule("threading"));
  bind::Ref hook = bind::check(PyCFunction_New(&g_stop_workers, nullptr));
  bind::check(PyObject_CallMethod(threading.get(), "_register_atexit", "O", hook.get()));
  pthread_atfork(nullptr, nullptr, &forget_the_parents_workers);
  table.hook_installed = true;
}

}  // namespace

StoppedAtExit::StoppedAtExit(std::shared_ptr<std::atomic<bool>> shutdown_requested, std::uint64_t drain_secs) {
  try {
    install_hook();
  } catch (const bind::PythonErrorSet&) {
    // threading refuses hooks (RuntimeError) once its shutdown has begun:
    // that is the end the hook would have announced, and the worker stops
    // at once.
    if (PyErr_ExceptionMatches(PyExc_RuntimeError)) workers().ending = true;
    PyErr_Clear();
  }
  Workers& table = workers();
  std::lock_guard lock(table.mutex);
  if (table.ending) shutdown_requested->store(true);
  key_ = table.next_key++;
  table.running.emplace(key_, Entry{std::move(shutdown_requested), drain_secs});
}

StoppedAtExit::~StoppedAtExit() {
  Workers& table = workers();
  {
    std::lock_guard lock(table.mutex);
    table.running.erase(key_);
  }
  table.changed.notify_all();
}

bool interpreter_ending() { return workers().ending.load(); }

bool leave_at_once_asked() { return workers().leave_now.load(); }

}  // namespace drovek::python
