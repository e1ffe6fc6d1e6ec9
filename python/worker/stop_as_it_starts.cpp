/*
 * Looks for a stop during start-up and winds down a worker that has claimed nothing. The pending
 * exception from the look must still be set when the wind-down begins, which takes it first and
 * raises it last.
 */
#include "python/worker/stop_as_it_starts.hpp"

#include <optional>

#include "core/log.hpp"
#include "python/native_async/py_calls.hpp"
#include "python/worker/registration.hpp"

namespace drovek::python {

EarlyStop stop_asked(const PyQueue& queue) {
  // Handlers run before the flag is read, so a request made by a handler is seen in the same look.
  if (PyErr_CheckSignals() < 0) return EarlyStop::Interrupted;
  return queue.shutdown_requested->load() ? EarlyStop::Requested : EarlyStop::None;
}

void stop_as_it_started(const PyQueue& queue, Running& running, const std::string& worker_id, bool registered,
                        EarlyStop stop) {
  std::optional<CaughtError> interrupt;
  // Taken out of the interpreter here because the Python calls below must not run with an
  // exception pending.
  if (stop == EarlyStop::Interrupted) interrupt = fetch_error();
  if (registered) {
    call_async_executor(running.executor.get(), "stop");
    queue.active_pool->own().set(nullptr);
    bind::without_gil([&] {
      running.pool.reset();
      running.keepalive.reset();
      (void)deregister_worker(queue.backend, worker_id);
    });
  }
  log::info("drovek::worker", "[drovek] worker {} stopped as it started: it claimed no job", worker_id);
  if (interrupt) {
    restore_error(std::move(*interrupt));
    throw bind::PythonErrorSet{};
  }
}

}  // namespace drovek::python
