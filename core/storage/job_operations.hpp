#pragma once
// What the job operations take and give back, the same on every backend:
// the dispatch order of claims, what the recovery scans and statistics
// return, and the outcomes of a run as the result handler stores them.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/uuid.hpp"

namespace drovek {

// Queue name to its dispatch-order flag (non-zero: newest first); a queue
// missing from the map is oldest first.
using DispatchOrderFlags = std::unordered_map<std::string, std::uint8_t>;

inline bool dispatches_newest_first(const DispatchOrderFlags& flags, const std::string& queue) {
  const auto found = flags.find(queue);
  return found != flags.end() && found->second != 0;
}

// One claim of a job for running: the worker that holds it and a token of
// that claim alone. A job taken back from a worker presumed dead and
// claimed again gets a new token, so what the first try stores late names
// a claim the job no longer has, and the store applies none of it.
struct ExecutionClaim {
  std::string owner;
  std::string token;

  bool operator==(const ExecutionClaim&) const = default;
};

// A running job together with the worker that holds its execution claim
// (empty when none does), the claim's token (empty for a claim made without
// one) and when it was made or last taken over.
struct ClaimedJob {
  Job job;
  std::string owner;
  std::string token = {};
  std::int64_t claimed_at = 0;
};

struct QueueStats {
  std::int64_t pending = 0;
  std::int64_t running = 0;
  std::int64_t completed = 0;
  std::int64_t failed = 0;
  std::int64_t dead = 0;
  std::int64_t cancelled = 0;

  bool operator==(const QueueStats&) const = default;
};

// Every outcome of a run records its task metric under an id of its own,
// in the same step as its move: a caller that may store one outcome again
// gives it the same id each time, and a try that finds the metric of that
// id already there knows that an earlier try was stored though its reply
// was lost (rather than that another run finished the job, or that it was
// deleted). Such a try writes nothing and answers as the first one did. An
// empty id: a fresh one, for an outcome stored once.
inline std::string metric_id_or_fresh(const std::string& metric_id) {
  return metric_id.empty() ? uuid_v7() : metric_id;
}

// The success of one run.
struct JobSuccess {
  std::string job_id;
  std::string task_name;
  std::optional<Bytes> result;
  std::uint64_t wall_time_ns = 0;
  std::string metric_id = {};
  // The claim the run was made under: the success is stored only while the
  // job still runs under it. None: only that the job runs is checked.
  std::optional<ExecutionClaim> claim = {};

  // The wall time as a metric keeps it: a signed count, saturating.
  std::int64_t metric_wall_time_ns() const {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(wall_time_ns, kMax));
  }
};

// One failed run of a job.
struct FailedAttempt {
  std::string job_id;
  std::string task_name;
  std::string error;
  // The job's retry count when it ran: 0 on the first attempt.
  std::int32_t attempt = 0;
  std::int64_t wall_time_ns = 0;
  std::string metric_id = {};
  // As for a success: stored only while the job still runs under it.
  std::optional<ExecutionClaim> claim = {};
};

// What follows a failed attempt: the job waits for its next try at `at`,
// or it moves to the dead letters, whose entry then carries `marker` as its
// metadata in place of the job's own when one is given.
struct RetryAt {
  std::int64_t at = 0;
};
struct DeadLetterMove {
  std::optional<std::string> marker;
};
using AfterFailure = std::variant<RetryAt, DeadLetterMove>;

struct FailureStored {
  // The job as the failure found it (live, else archived); none when it was
  // gone, and then no retry or dead letter was written.
  std::optional<Job> job;
  // A retry only: whether the job was put back for its next try.
  bool retried = false;
};

// What a failure stored before answers again, from the job as it stands
// now: the earlier try put it back for its next try when its retry count
// has passed the attempt's.
inline FailureStored failure_stored_before(std::optional<Job> job, const FailedAttempt& attempt,
                                           const AfterFailure& after) {
  const bool retried = std::holds_alternative<RetryAt>(after) && job && job->retry_count > attempt.attempt;
  return FailureStored{std::move(job), retried};
}

// A run that stopped because it was asked to.
struct CancelledRun {
  std::string job_id;
  std::string task_name;
  std::int64_t wall_time_ns = 0;
  std::string metric_id = {};
  std::optional<ExecutionClaim> claim = {};
};

// A failed attempt with the move its handler decided.
struct DecidedFailure {
  FailedAttempt attempt;
  AfterFailure after;
};

// Outcomes that waited together, to be stored together: at load a commit
// then carries many jobs instead of one.
struct OutcomeBatch {
  std::vector<JobSuccess> successes;
  std::vector<DecidedFailure> failures;
  std::vector<CancelledRun> cancels;
};

// A batch stored as one: per failure and per cancellation, in the batch's
// order, what storing it alone would have answered.
struct OutcomesGrouped {
  std::vector<FailureStored> failures;
  std::vector<std::optional<Job>> cancels;
};

// What became of each outcome of a batch, in the batch's order.
struct OutcomesStored {
  // Why the batch could not be stored as one, when it could not: each
  // outcome was then stored on its own.
  std::optional<CoreError> grouped_error;
  std::vector<Status> successes;
  std::vector<Result<FailureStored>> failures;
  std::vector<Result<std::optional<Job>>> cancels;
};

}  // namespace drovek
