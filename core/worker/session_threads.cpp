// The four threads of a session, its start and its shutdown.
#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <set>
#include <thread>
#include <variant>

#include "core/log.hpp"
#include "core/protocol/frame.hpp"
#include "core/util/our_threads.hpp"
#include "core/util/thread_name.hpp"
#include "core/worker/session.hpp"

namespace drovek::worker {

namespace {

using namespace std::chrono_literals;
using Message = protocol::ExecutorMessage;

// The longest one sleep or wait lasts in the results, heartbeat and shutdown loops. Nothing
// signals these loops across what they watch, so this bounds how late they notice a drain, a
// waiting log line or the end of the results.
constexpr std::chrono::milliseconds kStep = 20ms;

// A thread body that throws would end the process; it is logged when the
// thread is joined instead.
template <std::size_t N, class Body>
std::thread start_named(const char (&name)[N], std::shared_ptr<ThreadOutcome> outcome, Body body) {
  // The name is captured by reference, which holds only because callers pass string literals, and
  // those outlive the thread. The lambda is mutable so that bodies which move from or change their
  // own captures can run.
  return util::start_our_thread([&name, outcome = std::move(outcome), body = std::move(body)]() mutable {
    util::name_this_thread(name);
    try {
      body();
    } catch (...) {
      // Only the fact of the failure is kept. The outcome is shared with the handle, so the flag
      // can be written even after a detached thread has outlived the handle.
      outcome->failed.store(true);
    }
  });
}

// Empties the frame: its strings and metadata are moved into the job, so the caller must not read
// them afterwards. The disabled middleware is left alone.
Job job_from_frame(protocol::SchedulerMessage::Job& frame, std::vector<std::uint8_t> payload) {
  Job job;
  job.id = std::move(frame.id);
  job.task_name = std::move(frame.task_name);
  job.retry_count = frame.retry_count;
  job.max_retries = frame.max_retries;
  job.queue = std::move(frame.queue);
  job.timeout_ms = frame.timeout_ms;
  job.namespace_ = std::move(frame.namespace_);
  job.metadata = std::move(frame.metadata);
  job.payload = std::move(payload);
  return job;
}

// Returns when the connection closes, a read fails or the scheduler asks for shutdown. All three
// lead to the same steps in the thread's body: drain, stop the pool, end accepting.
void reader_loop(ExecutorSession& session, protocol::BufferedReader& reader, ExecutionPool& pool) {
  // Frame types already warned about on this connection: five frames of one unknown type give one
  // warning, and all five are skipped.
  std::set<std::string> warned;
  while (true) {
    protocol::ProtocolResult<protocol::IncomingFrame> incoming = protocol::read_scheduler_frame_lenient(reader);
    if (!incoming) {
      if (incoming.error().kind() == protocol::ProtocolErrorKind::PeerClosed) {
        log::info(kExecutorTarget, "[drovek] scheduler closed the connection to executor {}", session.executor_id());
      } else if (!session.draining()) {
        // Quiet while draining, because executor_shutdown cuts the socket under this read and the
        // error is then expected.
        log::warn(kExecutorTarget, "[drovek] executor {} read error: {}", session.executor_id(),
                  incoming.error().to_string());
      }
      return;
    }
    if (auto* unknown = std::get_if<protocol::UnknownFrame>(&*incoming)) {
      if (warned.insert(unknown->frame_type).second) {
        log::warn(kExecutorTarget,
                  "[drovek] scheduler sent a '{}' frame executor {} does not know; ignoring it (upgrade the executor "
                  "to use it)",
                  unknown->frame_type, session.executor_id());
      }
      continue;
    }
    auto& frame = std::get<protocol::SchedulerFrame>(*incoming);
    auto& body = frame.message.body;
    if (auto* cancel = std::get_if<protocol::SchedulerMessage::Cancel>(&body)) {
      pool.cancel(cancel->job_id);
    } else if (std::holds_alternative<protocol::SchedulerMessage::Shutdown>(body)) {
      log::info(kExecutorTarget, "[drovek] scheduler asked executor {} to shut down", session.executor_id());
      return;
    } else if (std::holds_alternative<protocol::SchedulerMessage::HelloAck>(body)) {
      log::warn(kExecutorTarget, "[drovek] executor {} received a handshake frame mid-stream", session.executor_id());
    } else if (auto* job = std::get_if<protocol::SchedulerMessage::Job>(&body)) {
      // The job record does not carry these names, so admit gets them beside it.
      std::vector<std::string> disabled_middleware = std::move(job->disabled_middleware);
      session.admit(job_from_frame(*job, std::move(frame.payload)), std::move(disabled_middleware));
    }
  }
}

// Moves the payload out of a success, so the result can be turned into a frame only once. The
// other fields are copied.
std::pair<Message, std::vector<std::uint8_t>> outcome_frame(scheduler::JobResult& result) {
  if (auto* success = std::get_if<scheduler::SuccessResult>(&result)) {
    // Tells no result from an empty one: without a result the length stays unset, with a result of
    // zero bytes it is 0, and the payload is empty both times.
    std::optional<std::uint64_t> length;
    std::vector<std::uint8_t> payload;
    if (success->result) {
      length = success->result->size();
      payload = std::move(*success->result);
    }
    return {Message::Success{success->job_id, length, success->task_name, success->wall_time_ns}, std::move(payload)};
  }
  if (auto* failure = std::get_if<scheduler::FailureResult>(&result)) {
    return {Message::Failure{failure->job_id, failure->error, failure->retry_count, failure->max_retries,
                             failure->task_name, failure->wall_time_ns, failure->should_retry, failure->timed_out},
            {}};
  }
  auto& cancelled = std::get<scheduler::CancelledResult>(result);
  return {Message::Cancelled{cancelled.job_id, cancelled.task_name, cancelled.wall_time_ns}, {}};
}

// The lambda's return type is spelled out because a deduced one would return a copy of the id, and
// the reference handed back would dangle.
const std::string& result_job_id(const scheduler::JobResult& result) {
  return std::visit([](const auto& outcome) -> const std::string& { return outcome.job_id; }, result);
}

// Sends the task-log lines already waiting, without waiting for more.
bool send_waiting_logs(ExecutorSession& session, util::Receiver<TaskLogRecord>& logs) {
  std::optional<TaskLogRecord> record;
  while (logs.receive_for(0ms, record) == util::ReceiveStatus::Item) {
    if (!session.send_task_log(*record)) return false;
    record.reset();
  }
  return true;
}

// Each round looks for a log line, then a progress wake, and only then waits for an outcome; after
// sending a line or progress it starts over. A failed send ends the loop, as does the closing of
// the results channel.
void results_loop(ExecutorSession& session, util::Receiver<scheduler::JobResult>& results,
                  util::Receiver<ProgressWake>& wakes, util::Receiver<TaskLogRecord>& logs) {
  while (true) {
    std::optional<TaskLogRecord> record;
    // Only an item counts here and for the wakes below. Whether the loop is over is decided by the
    // results channel alone.
    if (logs.receive_for(0ms, record) == util::ReceiveStatus::Item) {
      if (!session.send_task_log(*record)) return;
      continue;
    }
    std::optional<ProgressWake> wake;
    if (wakes.receive_for(0ms, wake) == util::ReceiveStatus::Item) {
      if (!session.flush_progress()) return;
      continue;
    }
    std::optional<scheduler::JobResult> result;
    // The only wait in the loop. A log line or wake that arrives meanwhile is picked up when it
    // ends, at most about 20 ms later.
    const util::ReceiveStatus status = results.receive_for(kStep, result);
    if (status == util::ReceiveStatus::Timeout) continue;
    if (status == util::ReceiveStatus::Closed) {
      // The pool has ended: what it reported last still goes out.
      if (session.flush_progress()) (void)send_waiting_logs(session, logs);
      return;
    }
    // Everything the job reported before its outcome goes out first.
    if (!session.flush_progress() || !send_waiting_logs(session, logs)) return;
    session.forget_job(result_job_id(*result));
    auto [message, payload] = outcome_frame(*result);
    const bool sent = session.send_frame(message, payload);
    // Done before the send is judged, so a job whose frame failed does not stay counted as in
    // flight.
    session.job_answered();
    if (!sent) return;
  }
}

// The first beat goes out one full interval after the start. The loop ends when a send fails or
// the session drains.
void heartbeat_loop(ExecutorSession& session, std::chrono::milliseconds interval) {
  while (true) {
    const auto deadline = std::chrono::steady_clock::now() + interval;
    while (true) {
      // No last beat is needed, since begin_drain itself tells the scheduler that no slots are
      // free.
      if (session.draining()) return;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0ms) break;
      // Sleeps in short steps so a drain is seen early: an interval of 50 ms is slept as about 20,
      // 20 and 10 ms.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kStep));
    }
    session.close_decline_burst();
    if (!session.send_frame(Message::Heartbeat{session.free_slots()}, {})) return;
  }
}

}  // namespace

ExecutorHandle executor_start(ExecutorConnection connection, std::shared_ptr<ExecutionPool> pool,
                              const std::function<void(const std::shared_ptr<ExecutorSession>&)>& before_threads) {
  // Zero slots are treated as one, so the two job channels never get a capacity of 0. With 4 slots
  // each holds 8 entries.
  const std::size_t n = connection.config.slots == 0 ? 1 : connection.config.slots;
  auto [dispatch_sender, dispatch_receiver] = util::make_channel<scheduler::DispatchedJob>(2 * n);
  auto [result_sender, result_receiver] = util::make_channel<scheduler::JobResult>(2 * n);
  // One waiting wake is enough, because flush_progress sends all the progress pending by then, not
  // one entry per wake.
  auto [wake_sender, wake_receiver] = util::make_channel<ProgressWake>(1);
  auto [log_sender, log_receiver] = util::make_channel<TaskLogRecord>(connection.config.task_log_capacity);
  // A second receiver on the log channel, with which the session takes out the oldest line when
  // the channel is full.
  util::Receiver<TaskLogRecord> log_dropper = log_receiver;
  // Left over in the dispatch channel when the pool ends: given back.
  util::Receiver<scheduler::DispatchedJob> leftovers = dispatch_receiver;

  // The connection is passed by reference and still needed afterwards: its settings are read below
  // and its reader moves into the last thread.
  auto session = std::make_shared<ExecutorSession>(connection, std::move(dispatch_sender), std::move(wake_sender),
                                                   std::move(log_sender), std::move(log_dropper));
  if (before_threads) before_threads(session);

  ExecutorHandle handle{{}, connection.config.shutdown_budget, session, pool, {}};
  // Filled before the first thread starts, since each thread takes its own share of its outcome.
  for (int i = 0; i < 4; ++i) handle.outcomes.push_back(std::make_shared<ThreadOutcome>());
  const auto& outcomes = handle.outcomes;

  handle.threads.push_back(start_named(
      "drovek-ex-run", outcomes[0],
      [session, pool, jobs = std::move(dispatch_receiver), results = std::move(result_sender),
       leftovers = std::move(leftovers)]() mutable {
        {
          // Both channel ends are moved into the pool. This thread keeps no result sender, so it
          // does not hold the results channel open once the pool is done. The enclosing block
          // destroys the task before the leftovers are read.
          std::function<void()> task = pool->start(std::move(jobs), std::move(results));
          task();
        }
        // However the pool ended, nothing more is taken: a pool that ended on
        // its own must not be offered jobs it would decline.
        session->begin_drain();
        std::optional<scheduler::DispatchedJob> job;
        // Must come after begin_drain, or a job admitted later could be left in the channel
        // unanswered.
        while (leftovers.receive_for(0ms, job) == util::ReceiveStatus::Item) {
          session->return_job(job->job, kExecutorDraining);
          job.reset();
        }
        session->close_decline_burst();
        pool.reset();
      }));
  handle.threads.push_back(start_named("drovek-ex-send", outcomes[1],
                                       [session, results = std::move(result_receiver),
                                        wakes = std::move(wake_receiver), logs = std::move(log_receiver)]() mutable {
                                         results_loop(*session, results, wakes, logs);
                                         if (const std::uint64_t dropped = session->dropped_task_logs()) {
                                           log::warn(kExecutorTarget,
                                                     "[drovek] executor {} dropped {} task log line(s) that were "
                                                     "produced faster than they could be sent",
                                                     session->executor_id(), dropped);
                                         }
                                         // Comes last, because executor_shutdown takes this flag
                                         // as leave to join the threads.
                                         session->mark_results_done();
                                       }));
  handle.threads.push_back(start_named("drovek-ex-beat", outcomes[2],
                                       [session, interval = connection.config.heartbeat_interval] {
                                         heartbeat_loop(*session, interval);
                                       }));
  handle.threads.push_back(start_named(
      "drovek-ex-read", outcomes[3],
      [session, pool, reader = std::move(connection.reader)]() mutable {
        reader_loop(*session, *reader, *pool);
        session->close_decline_burst();
        // Draining comes before the stop so that no job is admitted to a stopping pool, and
        // accepting is marked as ended only after both.
        session->begin_drain();
        pool->stop();
        session->end_accepting();
        reader.reset();
      }));
  return handle;
}

// Takes the handle by value and must join or detach every thread in it, since destroying a
// joinable std::thread terminates the process.
void executor_shutdown(ExecutorHandle handle) {
  ExecutorSession& session = *handle.session;
  // The reader thread may have drained and stopped already, when the scheduler closed first; both
  // calls are made here regardless.
  session.begin_drain();
  handle.pool->stop();
  // The budget starts once stop has returned, and the wait can overrun it by about one step.
  const auto deadline = std::chrono::steady_clock::now() + handle.shutdown_budget;
  while (!session.results_done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kStep);
  if (const std::uint32_t left = session.in_flight(); left != 0) {
    log::warn(kExecutorTarget,
              "[drovek] executor {} did not drain {} job(s) within the shutdown budget; disconnecting \xe2\x80\x94 they "
              "will be reaped",
              session.executor_id(), left);
  }
  // The reader may be blocked in a read that nothing else would end, so joining it without this
  // could wait forever.
  session.shut_down_socket();
  session.close_decline_burst();
  if (session.results_done()) {
    for (std::size_t i = 0; i < handle.threads.size(); ++i) {
      handle.threads[i].join();
      if (handle.outcomes[i]->failed.load()) {
        log::error(kExecutorTarget, "[drovek] an executor thread panicked during shutdown of {}", session.executor_id());
      }
    }
  } else {
    // Detached threads hold their own shares of the session, and of the pool where they use it, so
    // they can go on after the handle is gone.
    for (std::thread& thread : handle.threads) thread.detach();
  }
  log::info(kExecutorTarget, "[drovek] executor {} detached", session.executor_id());
}

}  // namespace drovek::worker
