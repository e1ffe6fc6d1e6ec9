/*
 * Swaps a success whose result is over the store's value limit for a failure, in place. Both entry
 * points go through `check`, which passes over anything but a success with a non-empty result.
 */
#include "core/scheduler/oversized_results.hpp"

#include <optional>
#include <utility>

#include "core/storage/dispatch/value_limits.hpp"

namespace drovek::scheduler {

namespace {

FailureResult unstorable(SuccessResult& success, const CoreError& why) {
  FailureResult failure;
  failure.job_id = std::move(success.job_id);
  failure.task_name = std::move(success.task_name);
  failure.error = why.to_string();
  failure.wall_time_ns = success.wall_time_ns;
  failure.should_retry = false;
  failure.outcome_id = std::move(success.outcome_id);
  failure.claim = std::move(success.claim);
  return failure;
}

// The limits, asked only once a result is there to check.
void check(const SchedulerState& state, JobResult& result, std::optional<Result<ValueLimits>>& limits) {
  auto* success = std::get_if<SuccessResult>(&result);
  if (success == nullptr || !success->result || success->result->empty()) return;
  // The answer, an error included, is kept for the rest of the batch, so the store is asked at
  // most once per call.
  if (!limits) limits.emplace(storage_value_limits(state.storage));
  if (!limits->ok()) return;
  const Status fits = check_value_size("result", success->result->size(), (*limits)->value);
  // `success` points into `result`: the failure is built whole before the assignment destroys what
  // it was moved from.
  if (!fits.ok()) result = unstorable(*success, fits.error());
}

}  // namespace

void fail_oversized_results(const SchedulerState& state, std::vector<JobResult>& results) {
  std::optional<Result<ValueLimits>> limits;
  for (JobResult& result : results) check(state, result, limits);
}

void fail_oversized_result(const SchedulerState& state, JobResult& result) {
  std::optional<Result<ValueLimits>> limits;
  check(state, result, limits);
}

}  // namespace drovek::scheduler
