#include "python/worker/worker_thread.hpp"

#include "python/bind/python.hpp"

#include <mutex>
#include <vector>

#include "python/bind/errors.hpp"
#include "python/bind/gil.hpp"
#include "python/bind/interpreter_end.hpp"
#include "python/bind/ref.hpp"

namespace drovek::python {

namespace {

// Threads of interrupted run_worker calls. They end soon after their
// scheduler's shutdown notification, but their jobs may still take the
// interpreter lock, which must not happen once finalization has begun.
struct Abandoned {
  std::mutex mutex;
  std::vector<std::thread> threads;
  bool exit_hook_installed = false;
};

Abandoned& abandoned() {
  static Abandoned* threads = new Abandoned();  // outlives every exit hook
  return *threads;
}

PyObject* join_abandoned(PyObject*, PyObject*) {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(abandoned().mutex);
    threads.swap(abandoned().threads);
  }
  bind::without_gil([&] {
    for (std::thread& thread : threads) thread.join();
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

WorkerThread::WorkerThread(std::function<void()> body) : finished_(std::make_shared<std::atomic<bool>>(false)) {
  thread_ = std::thread([finished = finished_, body = std::move(body)] {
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
  if (!thread_.joinable()) return;
  std::lock_guard lock(abandoned().mutex);
  if (!abandoned().exit_hook_installed) {
    install_exit_hook();
    abandoned().exit_hook_installed = true;
  }
  abandoned().threads.push_back(std::move(thread_));
}

}  // namespace drovek::python
