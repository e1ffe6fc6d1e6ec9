/*
 * Runs each claimed job through the drop decision of its queue and splits the batch in two: jobs
 * to keep move to the result in their order, the others are failed in storage and reported by id.
 */
#include "core/scheduler/codel_shed.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/storage/dispatch/outcomes.hpp"

namespace drovek::scheduler {

Result<std::vector<Job>> codel_shed(SchedulerState& state, std::vector<Job> jobs, std::int64_t now,
                                    std::vector<std::string>& shed_ids) {
  if (state.codel_params.empty()) return jobs;
  // Held for the whole batch, storage writes included, because each job advances drop state that
  // later calls carry on from.
  std::lock_guard lock(state.codel_state.mutex);
  std::vector<Job> kept;
  kept.reserve(jobs.size());
  for (auto& job : jobs) {
    const auto params = state.codel_params.find(job.queue);
    if (params == state.codel_params.end()) {
      kept.push_back(std::move(job));
      continue;
    }
    const std::int64_t sojourn = codel_sojourn_ms(job.scheduled_at, now);
    CodelQueueState& st = state.codel_state.by_queue[job.queue];
    if (!codel_should_drop(st, params->second, sojourn, now)) {
      kept.push_back(std::move(job));
      continue;
    }
    const std::string error = fmt::format("{} sojourn {}ms exceeded target {}ms under sustained overload", "codel:",
                                          sojourn, params->second.target_ms);
    DROVEK_TRY(storage_fail_job(state.storage, job, error, std::string(kCodelShedMarker)));
    // Recorded only once the storage move has succeeded, so an early error return never lists a
    // job the caller must still put back.
    shed_ids.push_back(job.id);
    log::warn("drovek::scheduler::poller", "codel shed {} on queue '{}' (sojourn {}ms)", job.id, job.queue,
              sojourn);
  }
  return kept;
}

}  // namespace drovek::scheduler
