#pragma once
// The job state machine, in one place for every backend: which status each
// move of a job requires and which it leaves the job in, and what finishing a
// job writes into its record before the record is archived.
#include <cstdint>
#include <optional>
#include <string>

#include "core/storage/job.hpp"

namespace drovek {

enum class JobMove {
  Claim,            // a worker takes a due job
  Unclaim,          // the poller gives back a job it could not dispatch
  Requeue,          // a running job is put back without spending a retry
  ScheduleRetry,    // a failed attempt goes back to wait for its next try
  Complete,         // the task succeeded
  DeadLetter,       // the task failed for good (or was shed)
  CancelPending,    // a cancel of a job that has not started
  CancelByRequest,  // a running job stopped because it was asked to
  CascadeCancel,    // a dependency failed or was cancelled
  Expire,           // its expiry passed before it ran
};

struct JobMoveRule {
  // The status the job must have for the move; none: any status.
  std::optional<JobStatus> from;
  JobStatus to;
};

constexpr JobMoveRule job_move_rule(JobMove move) {
  switch (move) {
    case JobMove::Claim: return {JobStatus::Pending, JobStatus::Running};
    case JobMove::Unclaim: return {std::nullopt, JobStatus::Pending};
    case JobMove::Requeue: return {JobStatus::Running, JobStatus::Pending};
    case JobMove::ScheduleRetry: return {std::nullopt, JobStatus::Pending};
    case JobMove::Complete: return {JobStatus::Running, JobStatus::Complete};
    case JobMove::DeadLetter: return {std::nullopt, JobStatus::Dead};
    case JobMove::CancelPending: return {JobStatus::Pending, JobStatus::Cancelled};
    case JobMove::CancelByRequest: return {std::nullopt, JobStatus::Cancelled};
    case JobMove::CascadeCancel: return {JobStatus::Pending, JobStatus::Cancelled};
    case JobMove::Expire: return {JobStatus::Pending, JobStatus::Cancelled};
  }
  return {std::nullopt, JobStatus::Pending};
}

// The status a move requires, for the moves that require one; the
// statements that select or update a job for a move read it here.
constexpr JobStatus required_status(JobMove move) {
  const JobMoveRule rule = job_move_rule(move);
  return rule.from ? *rule.from : rule.to;
}

// The status as the SQL stores it, for a statement that writes it as a
// literal rather than a bind.
inline std::string stored_status_text(JobStatus status) {
  return std::to_string(static_cast<std::int32_t>(status));
}

// A job in a final status has left the live table for the archive.
constexpr bool is_final_status(JobStatus status) {
  return status == JobStatus::Complete || status == JobStatus::Dead || status == JobStatus::Cancelled;
}

// Stamps a finishing move on the record: its final status and completion
// time, and the error text when the move gives one (none keeps the old one).
inline void finish_job(Job& job, JobMove move, std::int64_t now, std::optional<std::string> error) {
  job.status = job_move_rule(move).to;
  job.completed_at = now;
  if (error) job.error = std::move(error);
}

}  // namespace drovek
