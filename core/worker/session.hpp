#pragma once
// A running attachment: the state the executor's four threads (runtime,
// results, heartbeat, reader), its pool and the Python object share. The
// reader admits the scheduler's jobs into the pool without ever waiting,
// the results thread sends every outcome with the progress and task logs
// that came before it, the heartbeat thread announces the free slots.
//
// Free slots are `slots` minus the jobs admitted and not yet answered, never
// below 0, and 0 for good once the session drains.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <span>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/protocol/executor_message.hpp"
#include "core/storage/job.hpp"
#include "core/util/channel.hpp"
#include "core/worker/attach_address.hpp"
#include "core/worker/decline_log.hpp"
#include "core/worker/execution_pool.hpp"
#include "core/worker/handshake.hpp"
#include "core/worker/side_channel.hpp"

namespace drovek::worker {

// Why a job is declined once the executor has begun to drain.
inline constexpr const char* kExecutorDraining = "the executor is draining";

struct TaskLogRecord {
  std::string job_id;
  std::string task_name;
  std::string level;
  std::string message;
  std::optional<std::string> extra;
};

// The wake-up that says progress is waiting; it carries nothing.
struct ProgressWake {};

class ExecutorSession final : public SideChannel {
 public:
  ExecutorSession(ExecutorConnection& connection, util::Sender<scheduler::DispatchedJob> dispatch,
                  util::Sender<ProgressWake> progress_wake,
                  util::Sender<TaskLogRecord> task_logs, util::Receiver<TaskLogRecord> task_log_dropper);

  // Progress is coalesced per job; task logs never wait: when the channel
  // is full its oldest line is dropped and counted. Both are dropped
  // unqueued when the scheduler did not ask for them.
  void forward_progress(const std::string& job_id, std::int32_t progress) override;
  void forward_task_log(const std::string& job_id, const std::string& task_name, const std::string& level,
                        const std::string& message, std::optional<std::string> extra) override;
  std::vector<std::string> disabled_middleware_for(const std::string& job_id) override;

  // Writes one frame under the connection's writer lock; a failure is
  // logged and answered false.
  bool send_frame(const protocol::ExecutorMessage& message, std::span<const std::uint8_t> payload);
  // Lets go of a job the session held and answers it with a failure that
  // may be retried elsewhere.
  void decline_job(const Job& job, const std::string& reason);
  // A job the pool gave back unstarted, for `reason`: declined, and no
  // longer counted.
  void return_job(const Job& job, const std::string& reason);
  // Once per session: no more jobs are taken, and the scheduler hears
  // free_slots 0.
  void begin_drain();
  // Says how many declines the warnings so far left unsaid (decline_log.hpp).
  void close_decline_burst() { declines_.close(); }

  // Admission, for the reader: the job went to the pool, with the
  // middleware it runs without, or was declined. A job of an id the session
  // holds (admitted and not yet answered) is declined for good: running it
  // as well would run the job twice.
  void admit(Job job, std::vector<std::string> disabled_middleware);
  // For the results thread: the session lets go of the job (its id may come
  // again, and its disabled middleware is forgotten) before its outcome frame
  // goes out, so that a scheduler that has read the outcome may send the job
  // anew; the job stops counting once the frame was sent (or failed).
  void forget_job(const std::string& job_id);
  void job_answered();
  // Sends what progress is waiting; false at the first failed send.
  bool flush_progress();
  bool send_task_log(const TaskLogRecord& record);

  const std::string& executor_id() const { return executor_id_; }
  bool side_channel() const { return side_channel_; }
  std::uint32_t free_slots() const { return free_slots_.load(); }
  std::uint32_t in_flight() const { return in_flight_.load(); }
  bool draining() const { return draining_.load(); }
  bool accepting_ended() const { return accepting_ended_.load(); }
  bool results_done() const { return results_done_.load(); }
  std::uint64_t dropped_task_logs() const { return dropped_task_logs_.load(); }
  void end_accepting() { accepting_ended_.store(true); }
  void mark_results_done() { results_done_.store(true); }
  // Wakes the reader's blocking read, whatever thread it is.
  void shut_down_socket() { controls_->shutdown(); }

 private:
  void update_free_slots();
  void release_in_flight();
  // Kept until the job is answered or declined.
  void remember_disabled_middleware(const std::string& job_id, std::vector<std::string> names);
  // The failure frame of a job the executor will not run.
  void answer_declined(const Job& job, const std::string& reason, bool should_retry);

  std::string executor_id_;
  std::uint32_t slots_;
  bool side_channel_;
  std::shared_ptr<SocketControls> controls_;

  std::mutex writer_mutex_;
  std::unique_ptr<protocol::BufferedWriter> writer_;

  std::mutex dispatch_mutex_;
  std::optional<util::Sender<scheduler::DispatchedJob>> dispatch_;

  util::Sender<ProgressWake> progress_wake_;
  std::mutex progress_mutex_;
  std::map<std::string, std::int32_t> pending_progress_;

  util::Sender<TaskLogRecord> task_logs_;
  util::Receiver<TaskLogRecord> task_log_dropper_;
  std::atomic<std::uint64_t> dropped_task_logs_{0};

  std::mutex middleware_mutex_;
  std::map<std::string, std::vector<std::string>> disabled_middleware_;

  // The ids of the jobs admitted and not yet answered or given back.
  std::mutex held_mutex_;
  std::unordered_set<std::string> held_;

  DeclineLog declines_;

  std::atomic<std::uint32_t> free_slots_;
  std::atomic<std::uint32_t> in_flight_{0};
  std::atomic<bool> draining_{false};
  std::atomic<bool> accepting_ended_{false};
  std::atomic<bool> results_done_{false};
};

// Whether a session thread ended by an exception, which is logged when the
// thread is joined.
struct ThreadOutcome {
  std::atomic<bool> failed{false};
};

struct ExecutorHandle {
  // Runtime, results, heartbeat, reader: the order they started in.
  std::vector<std::thread> threads;
  std::chrono::milliseconds shutdown_budget;
  std::shared_ptr<ExecutorSession> session;
  std::shared_ptr<ExecutionPool> pool;
  // One per thread, in the same order.
  std::vector<std::shared_ptr<ThreadOutcome>> outcomes;
};

// Starts the four threads; the runtime thread runs the pool's task, which
// starts the pool's children. `before_threads` sees the session before any
// thread can use it (the owner wires the pool's give-back to it there).
ExecutorHandle executor_start(ExecutorConnection connection, std::shared_ptr<ExecutionPool> pool,
                              const std::function<void(const std::shared_ptr<ExecutorSession>&)>& before_threads = {});

// Drains for up to the shutdown budget, shuts the socket down, joins the
// threads when the results are done (else leaves them to end on their own)
// and logs the detach.
void executor_shutdown(ExecutorHandle handle);

}  // namespace drovek::worker
