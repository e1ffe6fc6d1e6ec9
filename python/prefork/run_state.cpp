/*
 * Settles a job, and the child that held it, once that child is lost or leaves. Callers take the
 * slot out of the table first and pass it here, to go out as a failure or back to the queue. The
 * functions that act on one child compare generations under its process lock, so a reader of an
 * earlier start leaves a newer one alone.
 */
#include "python/prefork/run_state.hpp"

#include <algorithm>
#include <chrono>

#include "core/log.hpp"

namespace drovek::python::prefork {

void report_lost(RunState& run, const Slot& slot, std::string error) {
  if (run.abandoned.load()) return;
  log::error(kTarget, "[drovek] prefork job {} lost: {}", slot.job_id, error);
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - slot.started);
  scheduler::FailureResult lost{slot.job_id,          slot.task_name,
                                std::move(error),     slot.retry_count,
                                slot.max_retries,     std::max<std::int64_t>(elapsed.count(), 0),
                                true,                 false};
  lost.claim = slot.claim;
  (void)run.results.send(std::move(lost));
}

void give_back_unstarted(RunState& run, const Slot& slot, std::size_t child) {
  if (run.abandoned.load()) return;
  log::info(kTarget, "[drovek] prefork child {} left on a stop signal without starting job {}, which goes back to the "
            "queue", child, slot.job_id);
  // What giving a job back reads of it: the pool keeps no payload once
  // the job has gone out.
  Job job;
  job.id = slot.job_id;
  job.task_name = slot.task_name;
  job.retry_count = slot.retry_count;
  job.max_retries = slot.max_retries;
  job.timeout_ms = slot.timeout_ms;
  run.give_back(scheduler::DispatchedJob{std::move(job), slot.claim}, NotStarted::ChildLeft);
}

void abandon_children(RunState& run) {
  // Raised before the kills: a reader whose child's output ends because of them sees the flag and
  // returns without reporting the job.
  run.abandoned.store(true);
  run.watchdog_stop.store(true);
  for (ChildEntry& entry : run.entries) {
    std::lock_guard lock(entry.process_mutex);
    if (entry.process) entry.process->kill_and_reap();
  }
}

void retire_writer(RunState& run, std::size_t child, std::uint64_t generation) {
  ChildEntry& entry = run.entries[child];
  // The process lock comes before the writer lock; nesting them the other way round elsewhere
  // could deadlock.
  std::lock_guard process_lock(entry.process_mutex);
  if (entry.generation.load() != generation) return;
  std::lock_guard writer_lock(entry.writer_mutex);
  entry.writer.reset();
}

std::string end_child(RunState& run, std::size_t child, std::uint64_t generation) {
  ChildEntry& entry = run.entries[child];
  std::lock_guard lock(entry.process_mutex);
  // With generation 2 passed and the entry at 3, nothing is killed.
  if (!entry.process || entry.generation.load() != generation) return "already replaced";
  entry.process->kill_and_reap();
  return entry.process->exit_description();
}

}  // namespace drovek::python::prefork
