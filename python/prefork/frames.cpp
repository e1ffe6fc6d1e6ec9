/*
 * Translates between the worker's job types and the frames exchanged with a child. On the way out,
 * the dispatcher turns a job into a message and writes it together with the payload bytes. On the
 * way back, an outcome frame becomes a job result, and a heartbeat can tell that the child is
 * leaving.
 */
#include "python/prefork/frames.hpp"

#include <utility>
#include <variant>

namespace drovek::python::prefork {

protocol::SchedulerMessage job_frame_from_job(const Job& job, std::vector<std::string> disabled_middleware) {
  // Carries only the payload's size; the bytes themselves are handed to write_scheduler_frame
  // separately.
  return protocol::SchedulerMessage::Job{job.id,          job.task_name,  job.payload.size(),
                                         job.retry_count, job.max_retries, job.queue,
                                         job.timeout_ms,  job.namespace_,  std::move(disabled_middleware),
                                         job.metadata};
}

std::optional<scheduler::JobResult> job_result_from_frame(protocol::ExecutorFrame frame) {
  using Message = protocol::ExecutorMessage;
  if (auto* success = std::get_if<Message::Success>(&frame.message.body)) {
    std::optional<Bytes> result;
    // The length decides, not the payload: a length of 0 gives an empty result, while an absent
    // length gives none.
    if (success->result_len) result = std::move(frame.payload);
    return scheduler::SuccessResult{std::move(success->job_id), std::move(success->task_name), std::move(result),
                                    success->wall_time_ns};
  }
  if (auto* failure = std::get_if<Message::Failure>(&frame.message.body)) {
    return scheduler::FailureResult{std::move(failure->job_id), std::move(failure->task_name),
                                    std::move(failure->error),  failure->retry_count,
                                    failure->max_retries,       failure->wall_time_ns,
                                    failure->should_retry,      failure->timed_out};
  }
  if (auto* cancelled = std::get_if<Message::Cancelled>(&frame.message.body)) {
    return scheduler::CancelledResult{std::move(cancelled->job_id), std::move(cancelled->task_name),
                                      cancelled->wall_time_ns};
  }
  return std::nullopt;
}

bool takes_no_more_jobs(const protocol::ExecutorFrame& frame) {
  const auto* heartbeat = std::get_if<protocol::ExecutorMessage::Heartbeat>(&frame.message.body);
  // Frames other than heartbeats say nothing about slots, so they give false.
  return heartbeat != nullptr && heartbeat->free_slots == 0;
}

}  // namespace drovek::python::prefork
