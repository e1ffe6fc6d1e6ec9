#include "python/worker/leaving.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/scheduler/worker_dispatch.hpp"
#include "core/storage/worker_registration.hpp"
#include "python/bind/gil.hpp"
#include "python/log_bridge.hpp"
#include "python/native_async/py_calls.hpp"
#include "python/worker/registration.hpp"
#include "python/worker/stop_at_exit.hpp"

namespace drovek::python {

namespace {

constexpr const char* kTarget = "drovek::worker";
// What a shell reports for a process ended by Ctrl-C.
constexpr int kInterruptedExitStatus = 130;
// How often a leaving worker looks whether the tasks it stopped have left.
constexpr std::chrono::milliseconds kStoppedTasksPoll{20};

// What was printed so far reaches its files before the process ends.
void flush_standard_streams() {
  for (const char* name : {"stdout", "stderr"}) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (stream == nullptr || stream == Py_None) continue;
    if (!bind::Ref::steal(bind::calling_python([&] { return PyObject_CallMethod(stream, "flush", nullptr); }))) {
      PyErr_Clear();
    }
  }
}

// The task functions the pool was told to abandon have a while to leave,
// each at its next Python instruction; meanwhile what they report is
// stored, so that none waits on a full result channel. Returns the jobs
// whose task still runs then.
std::vector<std::string> wait_for_stopped_tasks(const Running& running, const ResultLoop& loop) {
  const auto until = std::chrono::steady_clock::now() + kStoppedTasksWait;
  while (true) {
    std::vector<std::string> still = bind::without_gil([&] { return running.pool->jobs_still_running(); });
    if (still.empty() || std::chrono::steady_clock::now() >= until) return still;
    try {
      finalize_queued(loop);
    } catch (...) {
      PyErr_Clear();
    }
    bind::without_gil([] { std::this_thread::sleep_for(kStoppedTasksPoll); });
  }
}

// What a worker that leaves did with the jobs it held.
struct GivenBack {
  std::size_t returned = 0;
  // Those whose task still runs in this process: kept under their claims.
  std::size_t kept = 0;
};

// Results already here are stored, outcomes not stored yet get one more
// try, the running jobs are stopped where the pool can, and every job this
// worker still holds goes back to the queue, due a second from now so that
// no other worker starts it before a process that ends has gone; the
// worker deregisters. A process that lives on first waits a while for the
// tasks stopped to leave: a job goes back only once no task of it runs
// here. Those still running keep their jobs under this worker's claims,
// and the worker stays registered, its heartbeat stopped: recovery
// elsewhere takes them up once that is stale, as a killed worker's.
GivenBack give_back_all(const PyQueue& queue, Running& running, const ResultLoop& loop, const std::string& worker_id,
                        bool process_ends) {
  PyErr_Clear();
  queue.shutdown_requested->store(true);
  bind::without_gil([&] {
    running.state->signals.raise_shutdown();
    running.pool->stop();
    // Before the results are taken in, so that no job of a killed child is
    // reported as failed: it goes back with the others.
    running.pool->abandon_running();
  });
  const std::vector<std::string> still_running =
      process_ends ? std::vector<std::string>{} : wait_for_stopped_tasks(running, loop);
  try {
    finalize_queued(loop);
    store_last_time(loop);
  } catch (...) {
    // Another interrupt while storing: what is not stored by now is lost
    // either way.
    PyErr_Clear();
  }
  return bind::without_gil([&] {
    const GivenBack given{
        scheduler::return_held_jobs(*running.state, running.state->clock->now_ms() + 1000, still_running),
        still_running.size()};
    running.keepalive.reset();
    if (given.kept == 0) (void)deregister_worker(queue.backend, worker_id);
    return given;
  });
}

std::string running_jobs_text(std::size_t count) {
  return fmt::format("{} running job{}", count, count == 1 ? "" : "s");
}

}  // namespace

[[noreturn]] void leave_at_once(const PyQueue& queue, Running& running, const ResultLoop& loop,
                                const std::string& worker_id, Leaving why) {
  const std::size_t returned = give_back_all(queue, running, loop, worker_id, true).returned;
  const bool interrupted = why == Leaving::Interrupted || loop.held.interrupt.has_value();
  const std::string jobs = running_jobs_text(returned);
  if (why == Leaving::Interrupted) {
    log::warn(kTarget, "[drovek] interrupted while stopping: {} returned to the queue; exiting now", jobs);
  } else {
    log::warn(kTarget, "[drovek] drain window of {} s passed: {} returned to the queue; exiting now",
              loop.drain_timeout_secs, jobs);
  }
  flush_core_log();
  flush_standard_streams();
  std::_Exit(interrupted ? kInterruptedExitStatus : EXIT_SUCCESS);
}

void leave_at_interpreter_end(const PyQueue& queue, Running& running, WorkerThread& worker, const ResultLoop& loop,
                              const std::string& worker_id) {
  const GivenBack given = give_back_all(queue, running, loop, worker_id, false);
  call_async_executor(running.executor.get(), "stop");
  queue.active_pool->own().set(nullptr);
  worker.detach();
  std::string kept;
  if (given.kept > 0) {
    kept = fmt::format(
        "; {} {} still in a call that does not return to Python, or on an event loop such a call holds up: {} "
        "running under this worker's claim, and recovery takes {} up as a killed worker's once this worker's "
        "heartbeat is {} s stale",
        given.kept, given.kept == 1 ? "task" : "tasks", given.kept == 1 ? "its job stays" : "their jobs stay",
        given.kept == 1 ? "it" : "them", kWorkerLivenessMs / 1000);
  }
  log::warn(kTarget,
            "[drovek] the interpreter is ending and the drain window of {} s has passed: {} returned to the queue{}",
            loop.drain_timeout_secs, running_jobs_text(given.returned), kept);
}

}  // namespace drovek::python
