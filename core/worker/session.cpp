/*
 * Carries jobs from the scheduler to the pool and frames back over one attached connection. admit
 * records a job's id and disabled middleware, counts it in flight and offers it to the dispatch
 * channel; job_answered or return_job later frees the slot, and forget_job drops the id and
 * middleware. Progress and log lines are queued by the forward methods and written by
 * flush_progress and send_task_log. The session's state has several mutexes, and no method here
 * holds two of them at once.
 */
#include "core/worker/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/log.hpp"
#include "core/protocol/frame.hpp"

namespace drovek::worker {

// Moves the writer out of `connection` and copies the rest it needs, so the reader stays with the
// caller.
ExecutorSession::ExecutorSession(ExecutorConnection& connection, util::Sender<scheduler::DispatchedJob> dispatch,
                                 util::Sender<ProgressWake> progress_wake, util::Sender<TaskLogRecord> task_logs,
                                 util::Receiver<TaskLogRecord> task_log_dropper)
    : executor_id_(connection.config.executor_id),
      slots_(connection.config.slots),
      side_channel_(std::find(connection.capabilities.begin(), connection.capabilities.end(), "side_channel") !=
                    connection.capabilities.end()),
      controls_(connection.controls),
      writer_(std::move(connection.writer)),
      dispatch_(std::move(dispatch)),
      progress_wake_(std::move(progress_wake)),
      task_logs_(std::move(task_logs)),
      task_log_dropper_(std::move(task_log_dropper)),
      declines_(connection.config.executor_id),
      free_slots_(connection.config.slots) {}

void ExecutorSession::forward_progress(const std::string& job_id, std::int32_t progress) {
  if (!side_channel_) return;
  {
    std::lock_guard lock(progress_mutex_);
    // A newer value replaces an unsent one: reports of 10, 20 and 30 before a flush send only 30.
    pending_progress_[job_id] = progress;
  }
  // One wake-up stands for any number of reports.
  (void)progress_wake_.try_send(ProgressWake{});
}

void ExecutorSession::forward_task_log(const std::string& job_id, const std::string& task_name,
                                       const std::string& level, const std::string& message,
                                       std::optional<std::string> extra) {
  if (!side_channel_) return;
  TaskLogRecord record{job_id, task_name, level, message, std::move(extra)};
  while (true) {
    // The loop offers the same record again after Full, so it relies on try_send leaving the
    // record intact in that case. Any other status ends the loop, and on a closed channel the line
    // is lost.
    const util::SendStatus sent = task_logs_.try_send(std::move(record));
    if (sent != util::SendStatus::Full) return;
    // A child's reader never waits on a slow connection: the oldest line
    // makes room.
    std::optional<TaskLogRecord> oldest;
    // With no wait, this may find the queue already emptied by its consumer; then nothing is
    // counted as dropped and the send is tried again.
    if (task_log_dropper_.receive_for(std::chrono::milliseconds{0}, oldest) == util::ReceiveStatus::Item) {
      dropped_task_logs_.fetch_add(1);
    }
  }
}

std::vector<std::string> ExecutorSession::disabled_middleware_for(const std::string& job_id) {
  std::lock_guard lock(middleware_mutex_);
  const auto found = disabled_middleware_.find(job_id);
  return found == disabled_middleware_.end() ? std::vector<std::string>{} : found->second;
}

bool ExecutorSession::send_frame(const protocol::ExecutorMessage& message, std::span<const std::uint8_t> payload) {
  protocol::ProtocolStatus written;
  {
    // The lock covers the whole frame, so frames from different threads cannot mix on the stream;
    // the warning is logged after it is released.
    std::lock_guard lock(writer_mutex_);
    written = protocol::write_executor_frame(*writer_, message, payload);
  }
  if (written) return true;
  log::warn(kExecutorTarget, "[drovek] executor {} failed to send a frame: {}", executor_id_, written.error().to_string());
  return false;
}

// Reports the failure without touching held_ or the in-flight count. admit needs that for a
// duplicate, whose id still belongs to the running job.
void ExecutorSession::answer_declined(const Job& job, const std::string& reason, bool should_retry) {
  declines_.declined(job.id, reason);
  const protocol::ExecutorMessage failure = protocol::ExecutorMessage::Failure{
      job.id, fmt::format("executor did not run '{}': {}", job.task_name, reason), job.retry_count, job.max_retries,
      job.task_name, 0, should_retry, false};
  (void)send_frame(failure, {});
}

void ExecutorSession::decline_job(const Job& job, const std::string& reason) {
  // The id is forgotten before the answer goes out; otherwise a scheduler that sends the job again
  // at once could have it declined as a duplicate.
  forget_job(job.id);
  answer_declined(job, reason, true);
}

// For a job that admit has already counted in flight; decline_job alone would leave its slot
// taken.
void ExecutorSession::return_job(const Job& job, const std::string& reason) {
  decline_job(job, reason);
  release_in_flight();
}

void ExecutorSession::begin_drain() {
  // The exchange lets only the first caller through, so the drain runs once.
  if (draining_.exchange(true)) return;
  free_slots_.store(0);
  std::optional<util::Sender<scheduler::DispatchedJob>> dispatch;
  {
    std::lock_guard lock(dispatch_mutex_);
    // The sender is taken out under the lock and destroyed after it. An admit that passed the
    // draining check earlier then either offers its job before the swap or finds no sender and
    // declines.
    dispatch.swap(dispatch_);
  }
  dispatch.reset();
  accepting_ended_.store(true);
  (void)send_frame(protocol::ExecutorMessage::Heartbeat{0}, {});
  log::info(kExecutorTarget, "[drovek] executor {} draining; no further jobs will be accepted", executor_id_);
}

void ExecutorSession::admit(Job job, std::vector<std::string> disabled_middleware) {
  // A draining session declines every job alike, as one to send again: a job
  // that the pool dropped unstarted as it stopped is still held, yet never ran.
  if (draining_.load()) {
    answer_declined(job, kExecutorDraining, true);
    return;
  }
  bool held_already = false;
  {
    std::lock_guard lock(held_mutex_);
    held_already = !held_.insert(job.id).second;
  }
  if (held_already) {
    // Sent again, it would run the job twice; its one outcome is the running
    // job's, and the middleware remembered for it stays.
    answer_declined(job, "a job of this id is already running here, and its own outcome will follow (duplicate)",
                    false);
    return;
  }
  // Stored before the offer, because the pool may start the job and look the names up as soon as
  // it is sent.
  remember_disabled_middleware(job.id, std::move(disabled_middleware));
  // The scheduler that sent the job keeps its claim; its outcome goes back
  // by the job's id.
  scheduler::DispatchedJob dispatched{std::move(job), std::nullopt};
  // The offer never waits, so it is made under the lock with which
  // begin_drain takes the sender away.
  std::optional<util::SendStatus> sent;
  {
    std::lock_guard lock(dispatch_mutex_);
    if (dispatch_) {
      // Counted before the offer: a job that finished first would find the count at 0, where
      // release_in_flight does nothing, and the later increment would hold a slot for good.
      in_flight_.fetch_add(1);
      update_free_slots();
      sent = dispatch_->try_send(std::move(dispatched));
    }
  }
  // No status means that the sender was already gone, so nothing was counted and there is no slot
  // to release.
  if (!sent) {
    decline_job(dispatched.job, kExecutorDraining);
    return;
  }
  if (*sent == util::SendStatus::Sent) return;
  release_in_flight();
  decline_job(dispatched.job, *sent == util::SendStatus::Closed ? "the executor pool has stopped" : "the executor pool is saturated");
}

void ExecutorSession::forget_job(const std::string& job_id) {
  {
    std::lock_guard lock(middleware_mutex_);
    disabled_middleware_.erase(job_id);
  }
  std::lock_guard lock(held_mutex_);
  held_.erase(job_id);
}

// Frees only the slot; the id stays held until forget_job is called.
void ExecutorSession::job_answered() { release_in_flight(); }

bool ExecutorSession::flush_progress() {
  std::map<std::string, std::int32_t> pending;
  {
    std::lock_guard lock(progress_mutex_);
    // Swapping the map out lets new reports come in while the frames are written. After a failed
    // write, the values not yet sent are discarded with the local map.
    pending.swap(pending_progress_);
  }
  for (auto& [job_id, progress] : pending) {
    if (!send_frame(protocol::ExecutorMessage::Progress{job_id, progress}, {})) return false;
  }
  return true;
}

bool ExecutorSession::send_task_log(const TaskLogRecord& record) {
  std::optional<std::span<const std::uint8_t>> extra;
  // An empty extra is still passed on as present, with length 0. The span points into `record` and
  // copies nothing.
  if (record.extra) extra = std::span(reinterpret_cast<const std::uint8_t*>(record.extra->data()), record.extra->size());
  auto [message, payload] =
      protocol::build_task_log_message(record.job_id, record.task_name, record.level, record.message, extra);
  return send_frame(message, payload);
}

void ExecutorSession::remember_disabled_middleware(const std::string& job_id, std::vector<std::string> names) {
  // Nothing needs storing for an empty list, since disabled_middleware_for answers an unknown id
  // with an empty one.
  if (names.empty()) return;
  std::lock_guard lock(middleware_mutex_);
  disabled_middleware_[job_id] = std::move(names);
}

void ExecutorSession::update_free_slots() {
  if (draining_.load()) return;
  const std::uint32_t busy = in_flight_.load();
  // The count includes jobs offered beyond the limit, so the comparison prevents an unsigned wrap:
  // 4 slots with 5 busy give 0, not a huge number.
  free_slots_.store(busy >= slots_ ? 0 : slots_ - busy);
}

void ExecutorSession::release_in_flight() {
  std::uint32_t busy = in_flight_.load();
  // A failed exchange reloads `busy`, so the test against 0 is made afresh each time and the count
  // cannot drop below zero.
  while (busy > 0 && !in_flight_.compare_exchange_weak(busy, busy - 1)) {
  }
  update_free_slots();
}

}  // namespace drovek::worker
