#pragma once
// Turns finished jobs into their durable effect: completion, a retry at a
// computed time, a dead letter or a cancellation. Each outcome is one
// storage call that writes the job's move together with its side records
// (execution claim, attempt error, metric), so a failure leaves nothing half
// stored; the breaker counts and the retry budget are kept beside it, a
// failing one logged without stopping the outcome. Every outcome is stored
// under the claim its result names; a result that names none stores
// nothing, and its job goes back to its queue (claimless_results.hpp).
#include <vector>

#include "core/result.hpp"
#include "core/scheduler/job_result.hpp"
#include "core/scheduler/state.hpp"

namespace drovek::scheduler {

inline constexpr const char* kRetryBudgetMarker = "retry_budget_exhausted";

// Gives the result's outcome an id of its own unless it has one. A caller
// that keeps a result to store it again names it before the first try: a
// later try then finds the write of one whose reply was lost, and the job
// it completed counts as this result's, not as one finished by another.
void name_outcome(JobResult& result);

// One entry per result, in input order: its outcome or the error that
// stopped it. The whole batch is one storage call (one transaction on the
// SQL backends, failures and cancellations first, then the successes), so
// at load a commit carries many jobs; outcome by outcome only when that
// call fails.
std::vector<Result<JobOutcome>> finalize_batch(SchedulerState& state, std::vector<JobResult> results);

// Releases the job's in-flight place, then finalizes it.
Result<JobOutcome> finalize_result(SchedulerState& state, JobResult result);

// Completion of one success whose in-flight place is already released.
Result<JobOutcome> finalize_success(SchedulerState& state, const SuccessResult& success);

}  // namespace drovek::scheduler
