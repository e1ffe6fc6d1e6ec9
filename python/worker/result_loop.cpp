#include "python/worker/result_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/scheduler/in_flight.hpp"
#include "core/scheduler/result_handler.hpp"
#include "python/bind/gil.hpp"
#include "python/worker/stop_at_exit.hpp"
#include "python/worker/worker_events.hpp"

namespace drovek::python {

namespace {

using Clock = std::chrono::steady_clock;
using Entry = OutcomeRetries::Entry;

constexpr const char* kTarget = "drovek::worker";
constexpr std::chrono::milliseconds kResultWait{100};

enum class WaitOutcome { Shutdown, Received, TimedOut, Disconnected };

// The wait ends early when an outcome waiting to be stored is due again.
// A closed channel with outcomes still to store is waited on like an empty
// one, so that the retries keep their pace.
WaitOutcome wait_for_result(const std::atomic<bool>* flag, const ResultLoop& loop,
                            std::optional<scheduler::JobResult>& received) {
  bind::GilReleased released;
  if (flag != nullptr && flag->load()) return WaitOutcome::Shutdown;
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::min<Clock::duration>(kResultWait, loop.held.retries.until_next(Clock::now()).value_or(kResultWait)));
  switch (loop.results.receive_for(wait, received)) {
    case util::ReceiveStatus::Item: return WaitOutcome::Received;
    case util::ReceiveStatus::Timeout: return WaitOutcome::TimedOut;
    case util::ReceiveStatus::Closed: break;
  }
  if (loop.held.retries.empty()) return WaitOutcome::Disconnected;
  std::this_thread::sleep_for(wait);
  return WaitOutcome::TimedOut;
}

// The run's outcome is settled, stored or refused: the job is no longer
// held here.
void let_go_of_claim(const ResultLoop& loop, const scheduler::JobResult& result) {
  std::visit(
      [&](const auto& r) {
        if (r.claim) loop.state->held_claims.release(r.job_id, r.claim->token);
      },
      result);
}

// Finalizes the batch without the interpreter lock, then, holding it,
// tells the package about every stored outcome. A store that failed keeps
// its result for another try; any other error is logged.
void finalize_entries(const ResultLoop& loop, std::vector<Entry> batch) {
  if (batch.empty()) return;
  std::vector<Result<scheduler::JobOutcome>> outcomes = bind::without_gil([&] {
    std::vector<scheduler::JobResult> results;
    results.reserve(batch.size());
    for (const Entry& entry : batch) results.push_back(entry.result);
    return scheduler::finalize_batch(*loop.state, std::move(results));
  });
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const Result<scheduler::JobOutcome>& outcome = outcomes[i];
    if (outcome.ok()) {
      loop.held.retries.stored(batch[i]);
      dispatch_worker_events(outcome.value());
    } else if (OutcomeRetries::retryable(outcome.error())) {
      loop.held.retries.keep(std::move(batch[i]), outcome.error());
      continue;
    } else if (outcome.error().kind() == ErrorKind::JobTakenBack) {
      loop.held.retries.refused(batch[i]);
      log::warn(kTarget,
                "[drovek] job {} was taken back from this worker (its claim lapsed) and runs elsewhere: "
                "this run's outcome is not stored",
                job_id_of(batch[i].result));
    } else {
      loop.held.retries.refused(batch[i]);
      log::error(kTarget, "[drovek] result handling error: {}", outcome.error().to_string());
    }
    let_go_of_claim(loop, batch[i].result);
  }
}

// The result just received with every one already queued behind it, each
// named before its first try, for it may be tried again.
void handle_result_batch(const ResultLoop& loop, scheduler::JobResult first) {
  std::vector<Entry> batch = bind::without_gil([&] {
    std::vector<Entry> entries;
    entries.push_back(Entry{std::move(first), 0, {}});
    std::optional<scheduler::JobResult> more;
    while (loop.results.receive_for(std::chrono::milliseconds{0}, more) == util::ReceiveStatus::Item) {
      entries.push_back(Entry{std::move(*more), 0, {}});
      more.reset();
    }
    for (Entry& entry : entries) scheduler::name_outcome(entry.result);
    return entries;
  });
  loop.held.runs_ended += batch.size();
  if (loop.held.stopping) loop.held.runs_ended_stopping += batch.size();
  finalize_entries(loop, std::move(batch));
}

void retry_due(const ResultLoop& loop) { finalize_entries(loop, loop.held.retries.take_due(Clock::now())); }

bool pool_side_done(const ResultLoop& loop) {
  return loop.worker.finished() && scheduler::inflight_is_empty(*loop.state);
}

enum class Step { Continue, Finish, Shutdown, Interrupted };

Step one_pass(const ResultLoop& loop, const std::atomic<bool>* flag) {
  std::optional<scheduler::JobResult> received;
  const WaitOutcome outcome = wait_for_result(flag, loop, received);
  const bool interrupted = PyErr_CheckSignals() < 0;
  if (interrupted) {
    if (loop.held.stopping) return Step::Interrupted;
    note_first_interrupt(loop);
  }
  if (outcome == WaitOutcome::Received) handle_result_batch(loop, std::move(*received));
  retry_due(loop);
  if (interrupted) return Step::Shutdown;
  switch (outcome) {
    case WaitOutcome::Received: return Step::Continue;
    case WaitOutcome::TimedOut: return pool_side_done(loop) ? Step::Finish : Step::Continue;
    case WaitOutcome::Disconnected: return Step::Finish;
    case WaitOutcome::Shutdown: break;
  }
  return Step::Shutdown;
}

void start_drain_window(const ResultLoop& loop) {
  if (!loop.held.drain_deadline) {
    loop.held.drain_deadline = Clock::now() + std::chrono::seconds(loop.drain_timeout_secs);
  }
}

bool drain_window_passed(const ResultLoop& loop) {
  return Clock::now() >= *loop.held.drain_deadline || leave_at_once_asked();
}

// Nothing more is claimed or started: what the pool holds unstarted goes
// back to the queue at once, and only the jobs already running are waited
// for.
void begin_stop(const ResultLoop& loop) {
  if (loop.held.stopping) return;
  loop.held.stopping = true;
  // Every worker of the queue in this process stops, as a shutdown request
  // asks.
  loop.shutdown_requested.store(true);
  const std::size_t running = bind::without_gil([&] {
    loop.state->signals.raise_shutdown();
    loop.pool->stop();
    return loop.pool->running_jobs();
  });
  start_drain_window(loop);
  const std::string jobs = fmt::format("{} running job{}", running, running == 1 ? "" : "s");
  // Whoever pressed Ctrl-C is at the terminal and may not want to wait: an
  // interrupt during the stop leaves at once (leave_at_once).
  const std::string_view at_once =
      loop.held.interrupt ? " (Ctrl-C again stops at once: the running jobs go back to the queue and the process "
                            "exits)"
                          : "";
  if (loop.leaves_after_drain || interpreter_ending()) {
    log::info(kTarget, "[drovek] stopping: waiting up to {} s for {}{}", loop.drain_timeout_secs, jobs, at_once);
  } else {
    log::info(kTarget, "[drovek] stopping: waiting for {} to end{}", jobs, at_once);
  }
}

}  // namespace

void note_first_interrupt(const ResultLoop& loop) {
  loop.held.interrupt = fetch_error();
  begin_stop(loop);
}

LoopEnd run_result_loop(const ResultLoop& loop) {
  while (true) {
    const Step step = one_pass(loop, &loop.shutdown_requested);
    if (step == Step::Interrupted) return LoopEnd::Interrupted;
    if (step == Step::Finish) {
      start_drain_window(loop);
      return LoopEnd::Finished;
    }
    if (step == Step::Shutdown) break;
  }
  begin_stop(loop);
  while (!drain_window_passed(loop)) {
    const Step step = one_pass(loop, nullptr);
    if (step == Step::Interrupted) return LoopEnd::Interrupted;
    if (step == Step::Finish) break;
  }
  return LoopEnd::Finished;
}

LoopEnd finalize_until_ended(const ResultLoop& loop) {
  while (!loop.worker.finished() && !(interpreter_ending() && drain_window_passed(loop))) {
    const Step step = one_pass(loop, nullptr);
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

void store_last_time(const ResultLoop& loop) {
  finalize_entries(loop, loop.held.retries.take_all());
  loop.held.retries.give_up();
}

LoopEnd store_what_is_left(const ResultLoop& loop) {
  start_drain_window(loop);
  while (!loop.held.retries.empty() && !drain_window_passed(loop)) {
    const Step step = one_pass(loop, nullptr);
    if (step == Step::Interrupted) return LoopEnd::Interrupted;
  }
  loop.held.retries.give_up();
  return LoopEnd::Finished;
}

}  // namespace drovek::python
