#pragma once
// What an execution pool reports for one finished job, and what the result
// handler made of it.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/storage/job.hpp"
#include "core/storage/job_operations.hpp"

namespace drovek::scheduler {

// Each result's `outcome_id` names its outcome's write (the id its task
// metric is recorded under; job_operations.hpp). Empty: the outcome is
// stored once, under a fresh one. A caller that may store the result again
// names it first (`name_outcome`, result_handler.hpp). Its `claim` is the
// claim the run was dispatched under, handed back by the pool (for a
// failure a sweep stores, the claim it found the job under): the outcome
// is stored only while the job still runs under that claim. None only for
// a job an executor ran for a scheduler elsewhere, which keeps the claims
// itself; one that still reaches the result handler stores nothing, and its
// job goes back to its queue (claimless_results.hpp).

struct SuccessResult {
  std::string job_id;
  std::string task_name;
  std::optional<Bytes> result;
  std::int64_t wall_time_ns = 0;
  std::string outcome_id = {};
  std::optional<ExecutionClaim> claim = {};
};

struct FailureResult {
  std::string job_id;
  std::string task_name;
  std::string error;
  // The job's retry count when it was dispatched: 0 on the first attempt.
  std::int32_t retry_count = 0;
  std::int32_t max_retries = 0;
  std::int64_t wall_time_ns = 0;
  // False: the producer judged the error final; no retry is made.
  bool should_retry = true;
  bool timed_out = false;
  std::string outcome_id = {};
  std::optional<ExecutionClaim> claim = {};
};

struct CancelledResult {
  std::string job_id;
  std::string task_name;
  std::int64_t wall_time_ns = 0;
  std::string outcome_id = {};
  std::optional<ExecutionClaim> claim = {};
};

using JobResult = std::variant<SuccessResult, FailureResult, CancelledResult>;

enum class OutcomeKind { Completed, Retrying, Dead, Cancelled };

// Fields beyond id, task and wall time are filled as the kind needs:
// retry_count for Retrying; timed_out and error for Retrying and Dead;
// queue (empty when the job was not found) for all but Completed.
struct JobOutcome {
  OutcomeKind kind = OutcomeKind::Completed;
  std::string job_id;
  std::string task_name;
  std::int64_t wall_time_ns = 0;
  std::int32_t retry_count = 0;
  bool timed_out = false;
  std::string queue;
  std::string error;

  bool operator==(const JobOutcome&) const = default;
};

}  // namespace drovek::scheduler
