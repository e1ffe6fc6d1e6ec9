#pragma once
// A stop asked for while run_worker starts is kept, and the worker then
// claims nothing. A request_shutdown from any thread sets the queue's flag
// at once; a stop signal runs its Python handler only on the main thread,
// and only when that thread runs Python code or asks for the handlers. So
// the start-up asks wherever it would otherwise go on without looking: as
// it begins, while the prefork children start (its longest wait, made
// without the interpreter lock) and right before claiming begins. A stop
// that comes later is seen by the loop's first look, and drains as any.
#include <chrono>
#include <future>
#include <string>
#include <type_traits>
#include <utility>

#include "core/util/our_threads.hpp"
#include "python/bind/gil.hpp"
#include "python/py_queue/py_queue.hpp"
#include "python/worker/leaving.hpp"

namespace drovek::python {

enum class EarlyStop {
  None,
  // request_shutdown, or a signal handler that called it (the worker
  // command's SIGTERM).
  Requested,
  // A signal handler raised (Ctrl-C's KeyboardInterrupt); its exception is
  // pending.
  Interrupted,
};

// Runs the pending signal handlers, then reads the queue's flag. Needs the
// interpreter lock.
EarlyStop stop_asked(const PyQueue& queue);

// Ends a call whose worker claimed nothing: there is nothing to drain, so
// what the start-up took is let go of (the executor stopped, the pool's
// last reference dropped, which has the prefork pool stop the children it
// still has, the worker deregistered when `registered`), and an
// interrupt's exception is raised.
void stop_as_it_started(const PyQueue& queue, Running& running, const std::string& worker_id, bool registered,
                        EarlyStop stop);

// How often a start that waits looks for a stop.
inline constexpr std::chrono::milliseconds kStopLookInterval{100};

// Runs `start` on a thread of its own and waits for its end without the
// interpreter lock, looking for a stop as stop_asked does every
// kStopLookInterval. At the first stop `give_up` is called, without the
// lock, so that the start ends at once rather than when it would have; the
// wait goes on until it has. Returns what `start` returned and the stop.
template <class Start, class GiveUp>
std::pair<std::invoke_result_t<std::decay_t<Start>>, EarlyStop> start_watching_stops(const PyQueue& queue,
                                                                                       Start&& start,
                                                                                       GiveUp&& give_up) {
  // Where no thread can be had, `start` runs at the `get` below, unwatched.
  auto started =
      std::async(std::launch::async | std::launch::deferred, util::ours_where_async(std::forward<Start>(start)));
  EarlyStop stop = EarlyStop::None;
  while (stop == EarlyStop::None &&
         bind::without_gil([&] { return started.wait_for(kStopLookInterval) == std::future_status::timeout; })) {
    stop = stop_asked(queue);
  }
  if (stop != EarlyStop::None) bind::without_gil(std::forward<GiveUp>(give_up));
  return {bind::without_gil([&] { return started.get(); }), stop};
}

}  // namespace drovek::python
