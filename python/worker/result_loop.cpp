#include "python/worker/result_loop.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include "core/log.hpp"
#include "core/scheduler/in_flight.hpp"
#include "core/scheduler/result_handler.hpp"
#include "python/bind/gil.hpp"
#include "python/worker/worker_events.hpp"

namespace drovek::python {

namespace {

constexpr const char* kTarget = "_drovek::py_queue::worker";
constexpr std::chrono::milliseconds kResultWait{100};

enum class WaitOutcome { Shutdown, Received, TimedOut, Disconnected };

WaitOutcome wait_for_result(const std::atomic<bool>* flag, ResultReceiver& results,
                            std::optional<scheduler::JobResult>& received) {
  bind::GilReleased released;
  if (flag != nullptr && flag->load()) return WaitOutcome::Shutdown;
  switch (results.receive_for(kResultWait, received)) {
    case util::ReceiveStatus::Item: return WaitOutcome::Received;
    case util::ReceiveStatus::Timeout: return WaitOutcome::TimedOut;
    case util::ReceiveStatus::Closed: break;
  }
  return WaitOutcome::Disconnected;
}

void handle_result_batch(const ResultLoop& loop, scheduler::JobResult first) {
  std::vector<Result<scheduler::JobOutcome>> outcomes = bind::without_gil([&] {
    std::vector<scheduler::JobResult> batch;
    batch.push_back(std::move(first));
    std::optional<scheduler::JobResult> more;
    while (loop.results.receive_for(std::chrono::milliseconds{0}, more) == util::ReceiveStatus::Item) {
      batch.push_back(std::move(*more));
      more.reset();
    }
    return scheduler::finalize_batch(*loop.state, std::move(batch));
  });
  for (const Result<scheduler::JobOutcome>& outcome : outcomes) {
    if (outcome.ok()) {
      dispatch_worker_events(outcome.value());
    } else {
      log::error(kTarget, "[drovek] result handling error: {}", outcome.error().to_string());
    }
  }
}

bool pool_side_done(const ResultLoop& loop) {
  return loop.worker.finished() && scheduler::inflight_is_empty(*loop.state);
}

enum class Step { Continue, Finish, Shutdown, Interrupted };

Step one_pass(const ResultLoop& loop, const std::atomic<bool>* flag) {
  std::optional<scheduler::JobResult> received;
  WaitOutcome outcome = wait_for_result(flag, loop.results, received);
  if (PyErr_CheckSignals() < 0) return Step::Interrupted;
  switch (outcome) {
    case WaitOutcome::Received:
      handle_result_batch(loop, std::move(*received));
      return Step::Continue;
    case WaitOutcome::TimedOut: return pool_side_done(loop) ? Step::Finish : Step::Continue;
    case WaitOutcome::Disconnected: return Step::Finish;
    case WaitOutcome::Shutdown: break;
  }
  return Step::Shutdown;
}

}  // namespace

LoopEnd run_result_loop(const ResultLoop& loop) {
  while (true) {
    Step step = one_pass(loop, &loop.shutdown_requested);
    if (step == Step::Interrupted) return LoopEnd::Interrupted;
    if (step == Step::Finish) return LoopEnd::Finished;
    if (step == Step::Shutdown) break;
  }
  bind::without_gil([&] { loop.state->signals.raise_shutdown(); });
  const auto drain_start = std::chrono::steady_clock::now();
  while (true) {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - drain_start);
    if (static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)) >= loop.drain_timeout_secs) {
      return LoopEnd::Finished;
    }
    Step step = one_pass(loop, nullptr);
    if (step == Step::Interrupted) return LoopEnd::Interrupted;
    if (step == Step::Finish) return LoopEnd::Finished;
  }
}

LoopEnd finalize_until_ended(const ResultLoop& loop) {
  while (!loop.worker.finished()) {
    Step step = one_pass(loop, nullptr);
    if (step == Step::Interrupted) return LoopEnd::Interrupted;
    if (step == Step::Finish) break;
  }
  return LoopEnd::Finished;
}

void finalize_queued(const ResultLoop& loop) {
  std::optional<scheduler::JobResult> received;
  while (bind::without_gil([&] { return loop.results.receive_for(std::chrono::milliseconds{0}, received); }) ==
         util::ReceiveStatus::Item) {
    handle_result_batch(loop, std::move(*received));
    received.reset();
  }
}

}  // namespace drovek::python
