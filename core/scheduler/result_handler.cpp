/*
 * Stores how finished jobs ended and answers the outcome to report for each. One result goes
 * through finalize_result, a group through finalize_batch; both release the job's in-flight entry
 * before writing, and hand a result without a claim to put_back_claimless instead of storing it.
 * The rest are settled by kind. A failure is counted by its task's breaker and its next move
 * chosen before it is stored, while a success reaches the breaker only once stored. Both paths
 * turn the store's answer into an outcome with the same helpers, so they report alike.
 */
#include "core/scheduler/result_handler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "core/scheduler/circuit_breaker.hpp"
#include "core/scheduler/claimless_results.hpp"
#include "core/scheduler/in_flight.hpp"
#include "core/scheduler/oversized_results.hpp"
#include "core/scheduler/poller.hpp"
#include "core/scheduler/retry_delay.hpp"
#include "core/storage/dispatch/coordination.hpp"
#include "core/storage/dispatch/outcomes.hpp"
#include "core/uuid.hpp"

namespace drovek::scheduler {
namespace {

constexpr const char* kTarget = "drovek::scheduler::result_handler";

// A breaker that cannot be updated is only logged; the job's own outcome does not depend on it.
void breaker_logged(const Status& status, const std::string& task) {
  if (!status) log::error(kTarget, "circuit breaker error for {}: {}", task, status.error().to_string());
}

// Null for a task without a config, which callers must expect. The pointer leads into
// state.task_configs and is good only while that entry stays.
const TaskConfig* task_config(const SchedulerState& state, const std::string& task) {
  const auto it = state.task_configs.find(task);
  return it == state.task_configs.end() ? nullptr : &it->second;
}

JobOutcome base_outcome(OutcomeKind kind, const std::string& job_id, const std::string& task,
                        std::int64_t wall_time_ns) {
  JobOutcome outcome;
  outcome.kind = kind;
  outcome.job_id = job_id;
  outcome.task_name = task;
  outcome.wall_time_ns = wall_time_ns;
  return outcome;
}

// Only a retrying outcome carries the retry count, and it is the failed attempt's own count, not
// the next one's.
JobOutcome failure_outcome(OutcomeKind kind, const FailureResult& failure, std::string queue) {
  JobOutcome outcome = base_outcome(kind, failure.job_id, failure.task_name, failure.wall_time_ns);
  if (kind == OutcomeKind::Retrying) outcome.retry_count = failure.retry_count;
  outcome.timed_out = failure.timed_out;
  outcome.queue = std::move(queue);
  outcome.error = failure.error;
  return outcome;
}

// A negative wall time becomes 0, because casting it to unsigned would give a huge duration: -1
// would turn into 2^64 - 1 ns.
JobSuccess job_success(const SuccessResult& success) {
  return JobSuccess{success.job_id,
                    success.task_name,
                    success.result,
                    success.wall_time_ns < 0 ? 0 : static_cast<std::uint64_t>(success.wall_time_ns),
                    success.outcome_id,
                    success.claim};
}

// True when the task's retry budget lets this retry go. A budget that
// cannot be checked never blocks a retry.
bool within_retry_budget(SchedulerState& state, const FailureResult& failure, const RateSpec& budget) {
  // The namespace is part of the key, so tasks of the same name in two namespaces draw on separate
  // budgets. Without a namespace that part is empty, as in "retry::::send".
  const std::string key = fmt::format("retry::{}::{}", state.namespace_.value_or(""), failure.task_name);
  auto taken = storage_try_acquire_rate_limit(state.storage, key, budget.capacity, budget.refill_per_sec);
  if (!taken) {
    log::error("drovek::scheduler", "retry budget check failed for {}: {}", failure.task_name,
               taken.error().to_string());
    return true;
  }
  if (!*taken) {
    log::warn(kTarget, "retry budget exhausted for {}; dead-lettering {}", failure.task_name, failure.job_id);
  }
  return *taken;
}

// Decided before storage is touched, so that the failure is stored in one
// transaction together with the move it leads to.
AfterFailure after_failure(SchedulerState& state, const FailureResult& failure) {
  // retry_count is the number of retries before this attempt. With max_retries 3, failures at
  // counts 0, 1 and 2 may go again and the one at 3 is dead-lettered; with 0 there is no retry.
  if (!failure.should_retry || failure.retry_count >= failure.max_retries) return DeadLetterMove{};
  const TaskConfig* config = task_config(state, failure.task_name);
  // The budget is asked last, so a failure that could not be retried anyway takes nothing from it.
  if (config != nullptr && config->retry_budget && !within_retry_budget(state, failure, *config->retry_budget)) {
    // The marker tells this move from an ordinary dead letter; log_failure picks its reason by it.
    return DeadLetterMove{std::string(kRetryBudgetMarker)};
  }
  return RetryAt{next_retry_at_ms(retry_policy_for(config), failure.retry_count, *state.clock)};
}

// What became of a failed attempt, once it is stored: whichever pool ran
// the job, its worker's log tells a failure that will be retried, and when,
// from one that has ended in the dead letters.
void log_failure(const FailureResult& failure, const AfterFailure& after, std::int64_t decided_at) {
  // Attempts are told counting from one: retry_count 0 with max_retries 3 reads "attempt 1 of 4".
  // Both are widened before the addition so that it cannot overflow a narrower type.
  const std::string attempt = fmt::format("task {}[{}] failed (attempt {} of {})", failure.task_name, failure.job_id,
                                          static_cast<std::int64_t>(failure.retry_count) + 1,
                                          static_cast<std::int64_t>(failure.max_retries) + 1);
  if (const auto* retry = std::get_if<RetryAt>(&after)) {
    // A retry already due when it was decided shows as 0.0 s, never as a negative wait; one due
    // 2500 ms later shows as 2.5 s.
    const double seconds = static_cast<double>(std::max<std::int64_t>(retry->at - decided_at, 0)) / 1000.0;
    log::warn(kTarget, "{}; retrying in {:.1f} s: {}", attempt, seconds, failure.error);
    return;
  }
  // The marker is tested first, since a failure stopped by the budget has should_retry set too and
  // would otherwise read as out of retries.
  const char* why = std::get<DeadLetterMove>(after).marker ? "retry budget exhausted"
                    : failure.should_retry                 ? "no retries left"
                                                           : "not retried after this error";
  log::error(kTarget, "{}; {}, moved to the dead letters: {}", attempt, why, failure.error);
}

// What the handler decides before a failure is stored: the breaker counts
// it, and the move it leads to is chosen.
struct FailureDecision {
  DecidedFailure stored_as;
  std::int64_t decided_at = 0;
};

// Its breaker has counted the failure already.
FailureDecision decide_failure(SchedulerState& state, const FailureResult& failure) {
  FailureDecision decision;
  // Read before the retry time is worked out from the same clock, as the starting point of the
  // wait that log_failure tells.
  decision.decided_at = state.clock->now_ms();
  decision.stored_as.after = after_failure(state, failure);
  decision.stored_as.attempt =
      FailedAttempt{failure.job_id,       failure.task_name,  failure.error,
                    failure.retry_count,  failure.wall_time_ns, failure.outcome_id,
                    failure.claim};
  return decision;
}

// A missing job is treated differently by the two moves. A retry the store did not make is
// answered as JobNotFound, since no attempt will follow; a dead-letter move still answers Dead,
// with an empty queue and a warning. An error from the store is passed on, and no outcome is
// claimed.
Result<JobOutcome> failure_settled(const FailureResult& failure, const FailureDecision& decision,
                                   Result<FailureStored> stored) {
  if (!stored.ok()) return std::move(stored).error();
  const AfterFailure& after = decision.stored_as.after;
  std::string queue = stored->job ? stored->job->queue : "";
  if (std::holds_alternative<RetryAt>(after)) {
    if (!stored->retried) return CoreError(ErrorKind::JobNotFound, failure.job_id);
    log_failure(failure, after, decision.decided_at);
    return failure_outcome(OutcomeKind::Retrying, failure, std::move(queue));
  }
  if (stored->job) {
    log_failure(failure, after, decision.decided_at);
  } else {
    log::warn(kTarget, "job {} disappeared before DLQ move", failure.job_id);
  }
  return failure_outcome(OutcomeKind::Dead, failure, std::move(queue));
}

Result<JobOutcome> finalize_failure(SchedulerState& state, const FailureResult& failure) {
  // The breaker counts the failure first, and nothing here takes that count back if the store then
  // fails.
  breaker_logged(breaker_record_failure(state.storage, failure.task_name, state.clock->now_ms()), failure.task_name);
  const FailureDecision decision = decide_failure(state, failure);
  return failure_settled(
      failure, decision,
      storage_fail_attempt(state.storage, decision.stored_as.attempt, decision.stored_as.after, state.namespace_));
}

CancelledRun cancelled_run(const CancelledResult& cancelled) {
  return CancelledRun{cancelled.job_id, cancelled.task_name, cancelled.wall_time_ns, cancelled.outcome_id,
                      cancelled.claim};
}

Result<JobOutcome> cancel_settled(const CancelledResult& cancelled, Result<std::optional<Job>> finished) {
  if (!finished) {
    // The job is still Running in storage: reporting it as cancelled would
    // tell the application something that did not happen.
    log::error(kTarget, "failed to mark job {} as cancelled: {}", cancelled.job_id, finished.error().to_string());
    return std::move(finished).error();
  }
  JobOutcome outcome =
      base_outcome(OutcomeKind::Cancelled, cancelled.job_id, cancelled.task_name, cancelled.wall_time_ns);
  // A job the store no longer has is still reported as cancelled, with an empty queue.
  outcome.queue = *finished ? (*finished)->queue : "";
  return outcome;
}

Result<JobOutcome> finalize_cancelled(SchedulerState& state, const CancelledResult& cancelled) {
  return cancel_settled(cancelled, storage_cancel_run(state.storage, cancelled_run(cancelled), state.namespace_));
}

// The queue is left at its default: unlike the other kinds, a stored success brings no job back to
// read it from.
JobOutcome completed(const SuccessResult& success) {
  return base_outcome(OutcomeKind::Completed, success.job_id, success.task_name, success.wall_time_ns);
}

}  // namespace

// An id already present is kept, so naming a result again changes nothing. The finalizers copy the
// id into what they store, so a result has to be named before it reaches them.
void name_outcome(JobResult& result) {
  std::visit(
      [](auto& r) {
        if (r.outcome_id.empty()) r.outcome_id = uuid_v7();
      },
      result);
}

Result<JobOutcome> finalize_success(SchedulerState& state, const SuccessResult& success) {
  // A failed write returns here, so the breaker never counts a success that was not stored.
  DROVEK_TRY(storage_complete_jobs(state.storage, {job_success(success)}, state.namespace_));
  breaker_logged(breaker_record_success(state.storage, success.task_name, state.clock->now_ms()), success.task_name);
  return completed(success);
}

Result<JobOutcome> finalize_result(SchedulerState& state, JobResult result) {
  // May change the result, so it comes before the visit below chooses a road by its kind.
  fail_oversized_result(state, result);
  return std::visit(
      [&](const auto& r) -> Result<JobOutcome> {
        // Released before any write, so the capacity is free even if storing the outcome fails.
        in_flight_release_and_wake(state, r.job_id);
        // Checked before the kinds part, so a result without a claim reaches neither the breaker
        // nor the retry budget.
        if (!r.claim) return put_back_claimless(state, r.job_id);
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, SuccessResult>) {
          return finalize_success(state, r);
        } else if constexpr (std::is_same_v<T, FailureResult>) {
          return finalize_failure(state, r);
        } else {
          return finalize_cancelled(state, r);
        }
      },
      result);
}

// Answers one entry per result, in the order given, although the store gets them grouped by kind.
// An error of one job fills only that job's entry.
std::vector<Result<JobOutcome>> finalize_batch(SchedulerState& state, std::vector<JobResult> results) {
  fail_oversized_results(state, results);
  // Freed capacity is handed out while the outcomes are still written.
  for (const JobResult& result : results) {
    std::visit([&](const auto& r) { in_flight_release_and_wake(state, r.job_id); }, result);
  }
  // Each breaker counts its task's failures before they are stored, with
  // one read of its record per task of the batch.
  std::map<std::string, std::size_t> failures_per_task;
  for (const JobResult& result : results) {
    const auto* failure = std::get_if<FailureResult>(&result);
    // A failure without a claim is put back below, not stored, so its breaker does not count it.
    if (failure != nullptr && failure->claim) ++failures_per_task[failure->task_name];
  }
  for (const auto& [task, count] : failures_per_task) {
    breaker_logged(breaker_record_failures(state.storage, task, count, state.clock->now_ms()), task);
  }
  // Sorted by kind, each with its place in the answer.
  std::vector<std::optional<Result<JobOutcome>>> slots(results.size());
  OutcomeBatch batch;
  // These lists run parallel to the batch's: its k-th success belongs to
  // results[success_slots[k]]. For success, failure, success, cancel, the success slots are 0 and
  // 2, the failure's is 1 and the cancel's is 3. An entry must be pushed to both lists together.
  std::vector<std::size_t> success_slots;
  std::vector<std::pair<std::size_t, FailureDecision>> failures;
  std::vector<std::size_t> cancel_slots;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const std::string& job_id = std::visit([](const auto& r) -> const std::string& { return r.job_id; }, results[i]);
    if (!std::visit([](const auto& r) { return r.claim.has_value(); }, results[i])) {
      slots[i].emplace(put_back_claimless(state, job_id));
      continue;
    }
    if (const auto* success = std::get_if<SuccessResult>(&results[i])) {
      batch.successes.push_back(job_success(*success));
      success_slots.push_back(i);
    } else if (const auto* failure = std::get_if<FailureResult>(&results[i])) {
      // Decided one by one in the order given, so a task's retry budget can run out partway:
      // earlier failures are retried and later ones dead-lettered.
      failures.emplace_back(i, decide_failure(state, *failure));
      batch.failures.push_back(failures.back().second.stored_as);
    } else {
      batch.cancels.push_back(cancelled_run(std::get<CancelledResult>(results[i])));
      cancel_slots.push_back(i);
    }
  }

  // With nothing but claimless results the store is not called, and the error log is neither
  // raised nor cleared.
  if (!batch.successes.empty() || !batch.failures.empty() || !batch.cancels.empty()) {
    OutcomesStored stored = storage_store_outcomes(state.storage, batch, state.namespace_);
    // An error of the grouped write does not end the batch: each job's own answer is still read
    // below.
    if (stored.grouped_error) {
      state.batch_completion_errors.failed(stored.grouped_error->to_string());
    } else {
      state.batch_completion_errors.cleared();
    }
    for (std::size_t k = 0; k < failures.size(); ++k) {
      const auto& [slot, decision] = failures[k];
      slots[slot].emplace(
          failure_settled(std::get<FailureResult>(results[slot]), decision, std::move(stored.failures[k])));
    }
    for (std::size_t k = 0; k < cancel_slots.size(); ++k) {
      const std::size_t slot = cancel_slots[k];
      slots[slot].emplace(cancel_settled(std::get<CancelledResult>(results[slot]), std::move(stored.cancels[k])));
    }
    // One breaker read per task of the batch, not one per job.
    std::map<std::string, std::size_t> per_task;
    for (std::size_t k = 0; k < success_slots.size(); ++k) {
      const SuccessResult& success = std::get<SuccessResult>(results[success_slots[k]]);
      // A success that was not stored answers its error and is left out of the count its breaker
      // gets.
      if (!stored.successes[k].ok()) {
        slots[success_slots[k]].emplace(stored.successes[k].error());
        continue;
      }
      ++per_task[success.task_name];
      slots[success_slots[k]].emplace(completed(success));
    }
    const std::int64_t now = state.clock->now_ms();
    for (const auto& [task, count] : per_task) {
      breaker_logged(breaker_record_successes(state.storage, task, count, now), task);
    }
  }

  // Counts every result, also those put back or not stored, since each one's in-flight entry was
  // released above.
  wake_if_refill_due(state, results.size());
  std::vector<Result<JobOutcome>> outcomes;
  outcomes.reserve(slots.size());
  // Each slot is filled by now: claimless ones in the sorting loop, the others from the store's
  // answers. A new path through that loop must fill its slot too, or this reads an empty optional.
  for (auto& slot : slots) outcomes.push_back(std::move(*slot));
  return outcomes;
}

}  // namespace drovek::scheduler
