#include "core/scheduler/worker_dispatch.hpp"

#include <algorithm>
#include <functional>

#include "core/log.hpp"
#include "core/scheduler/jitter.hpp"
#include "core/storage/dispatch/claims.hpp"
#include "core/storage/dispatch/jobs.hpp"

namespace drovek::scheduler {
namespace {

constexpr const char* kTarget = "drovek::scheduler::poller";

Result<std::int64_t> cached_count(std::unordered_map<std::string, std::int64_t>& cache, const std::string& key,
                                  const std::function<Result<std::int64_t>()>& read) {
  if (const auto it = cache.find(key); it != cache.end()) return it->second;
  DROVEK_TRY_ASSIGN(const std::int64_t count, read());
  cache.emplace(key, count);
  return count;
}

Result<bool> put_back(SchedulerState& state, const Job& job, const ExecutionClaim& claim, std::int64_t now,
                      PassCounts& counts, std::int64_t base_delay) {
  counts.release(job.task_name, job.queue);
  DROVEK_TRY(rollback_claim(state, job.id, claim, put_back_at(now, base_delay)));
  return false;
}

// The limit counts jobs that run at once; storage already counts this
// claimed job, hence "greater than".
Result<bool> over_caps(SchedulerState& state, const Job& job, PassCounts& counts) {
  const auto queue_it = state.queue_configs.find(job.queue);
  if (queue_it != state.queue_configs.end() && queue_it->second.max_concurrent) {
    DROVEK_TRY_ASSIGN(const std::int64_t running, cached_count(counts.by_queue, job.queue, [&]() -> Result<std::int64_t> {
                        DROVEK_TRY_ASSIGN(const auto stats,
                                          storage_stats_by_queue(state.storage, job.queue, state.namespace_));
                        return stats.running;
                      }));
    if (running > *queue_it->second.max_concurrent) return true;
  }
  const auto task_it = state.task_configs.find(job.task_name);
  if (task_it == state.task_configs.end()) return false;
  const TaskConfig& task = task_it->second;
  if (task.max_concurrent) {
    DROVEK_TRY_ASSIGN(const std::int64_t running, cached_count(counts.by_task, job.task_name, [&] {
                        return storage_count_running_by_task(state.storage, job.task_name, state.namespace_);
                      }));
    if (running > *task.max_concurrent) return true;
  }
  if (task.max_in_flight_per_task && state.in_flight.count_for_task(job.task_name) >= *task.max_in_flight_per_task) {
    return true;
  }
  return false;
}

}  // namespace

void PassCounts::release(const std::string& task, const std::string& queue) {
  if (const auto it = by_task.find(task); it != by_task.end()) --it->second;
  if (const auto it = by_queue.find(queue); it != by_queue.end()) --it->second;
}

Result<bool> dispatch_to_worker(SchedulerState& state, Job& job, const ExecutionClaim& claim, std::int64_t now,
                                PassCounts& counts, DispatchSender& sender) {
  DROVEK_TRY_ASSIGN(const bool capped, over_caps(state, job, counts));
  if (capped) return put_back(state, job, claim, now, counts, kConcurrencyCapDelayMs);

  in_flight_register(state, job.id, job.task_name);
  DispatchedJob dispatched{std::move(job), claim};
  // The send moves the job only when it succeeds, so it is still ours to
  // put back otherwise.
  switch (sender.try_send(std::move(dispatched))) {
    case util::SendStatus::Sent:
      return true;
    case util::SendStatus::Closed:
      log::warn(kTarget, "worker channel closed; rescheduling job {} (worker pool shutting down)", job.id);
      break;
    case util::SendStatus::Full:
      log::warn(kTarget, "worker channel full; rescheduling job {} (worker pool is behind)", job.id);
      break;
  }
  job = std::move(dispatched.job);
  in_flight_release(state, job.id);
  return put_back(state, job, claim, now, counts, kChannelBusyDelayMs);
}

std::size_t return_held_jobs(SchedulerState& state, std::int64_t at, const std::vector<std::string>& still_running) {
  std::size_t returned = 0;
  for (const auto& [job_id, token] : state.held_claims.all()) {
    // Its run ended here: the outcome waits to be stored, not the job to run.
    if (state.unstored_outcomes.contains(job_id)) continue;
    // Its run may go on here: another worker must not start it meanwhile.
    if (std::find(still_running.begin(), still_running.end(), job_id) != still_running.end()) continue;
    if (Status back = rollback_claim(state, job_id, ExecutionClaim{state.scheduler_id, token}, at); !back) {
      log::error(kTarget, "could not return job {} to the queue: {}", job_id, back.error().to_string());
      continue;
    }
    in_flight_release(state, job_id);
    ++returned;
  }
  return returned;
}

Status rollback_claim(SchedulerState& state, const std::string& job_id, const ExecutionClaim& claim,
                      std::int64_t at) {
  // One step, and only while the job is still under this claim: a job taken
  // back meanwhile runs elsewhere and is no longer this worker's to return.
  Status returned = storage_unclaim_job(state.storage, job_id, at, claim);
  if (!returned && returned.error().kind() != ErrorKind::JobTakenBack) return returned;
  state.held_claims.release(job_id, claim.token);
  return {};
}

}  // namespace drovek::scheduler
