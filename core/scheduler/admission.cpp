/*
 * Judges a job against rate limits and its task's breaker, and dead-letters the ones that are
 * shed. admission_gate stops at the first refusal, so later checks spend nothing for a refused
 * job. Its Drop carries the message that rate_limit_shed takes; a storage error is returned as an
 * error, not as a decision.
 */
#include "core/scheduler/admission.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/scheduler/circuit_breaker.hpp"
#include "core/storage/dispatch/coordination.hpp"
#include "core/storage/dispatch/outcomes.hpp"

namespace drovek::scheduler {

AdmissionDecision rate_limit_refusal(bool on_excess_drop, const std::string& limit_name) {
  if (!on_excess_drop) return Defer{kRateLimitDeferMs};
  return Drop{fmt::format("{} {} is over its dispatch rate limit, and its on_excess is drop", "rate_limit:",
                          limit_name)};
}

// A task without a config still faces its queue's limit, but an excess then defers the job,
// because `drop` stays false.
Result<AdmissionDecision> admission_gate(SchedulerState& state, const Job& job, BreakerPass* breakers) {
  const auto task_it = state.task_configs.find(job.task_name);
  const TaskConfig* task = task_it == state.task_configs.end() ? nullptr : &task_it->second;
  // A queue's limit follows the on_excess setting of the job's task.
  const bool drop = task != nullptr && task->on_excess_drop;

  const auto queue_it = state.queue_configs.find(job.queue);
  if (queue_it != state.queue_configs.end() && queue_it->second.rate_limit) {
    const RateSpec& rate = *queue_it->second.rate_limit;
    // The "queue:" prefix keeps the bucket of a queue "mail" apart from that of a task "mail",
    // which uses the bare name.
    DROVEK_TRY_ASSIGN(const bool taken, storage_try_acquire_rate_limit(state.storage, fmt::format("queue:{}", job.queue),
                                                                      rate.capacity, rate.refill_per_sec));
    if (!taken) return rate_limit_refusal(drop, fmt::format("queue '{}'", job.queue));
  }
  if (task == nullptr) return AdmissionDecision{Admit{}};

  // The breaker comes before the task's bucket, so a job it blocks takes no task token.
  if (task->circuit_breaker) {
    const std::int64_t now = state.clock->now_ms();
    DROVEK_TRY_ASSIGN(const bool allowed, breakers != nullptr ? breakers->allow(job.task_name, now)
                                                              : breaker_allow(state.storage, job.task_name, now));
    if (!allowed) return AdmissionDecision{Defer{kBreakerDeferMs}};
  }
  if (task->rate_limit) {
    DROVEK_TRY_ASSIGN(const bool taken, storage_try_acquire_rate_limit(state.storage, job.task_name,
                                                                      task->rate_limit->capacity,
                                                                      task->rate_limit->refill_per_sec));
    if (!taken) return rate_limit_refusal(drop, fmt::format("task '{}'", job.task_name));
  }
  return AdmissionDecision{Admit{}};
}

Result<bool> rate_limit_shed(SchedulerState& state, const Job& job, const std::string& message) {
  // A failed store returns here, so the warning is logged only for jobs that were really
  // dead-lettered.
  DROVEK_TRY(storage_fail_job(state.storage, job, message, std::string(kRateLimitShedMarker)));
  log::warn("drovek::scheduler::poller", "rate-limit shed {} on queue '{}' (task '{}')", job.id, job.queue,
            job.task_name);
  return true;
}

}  // namespace drovek::scheduler
