/*
 * Runs a background thread that sleeps, then walks the run's slots. An expired slot has its child
 * marked as killed and ended before its failure goes to the result channel. The thread shares the
 * RunState with the rest of the pool and leaves on the stop flag or a closed channel.
 */
#include "python/prefork/watchdog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/log.hpp"
#include "core/util/our_threads.hpp"
#include "core/util/thread_name.hpp"

namespace drovek::python::prefork {

namespace {

constexpr const char* kWatchdogTarget = "drovek::worker::prefork::watchdog";
// Bounds how late an expiry is noticed: a job due at 1000 ms, just missed by a sweep at 990 ms, is
// caught at about 1240 ms.
constexpr std::chrono::milliseconds kSweepInterval{250};

// False once the result channel has closed.
bool sweep(RunState& run) {
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t child = 0; child < run.slots.size(); ++child) {
    std::optional<Slot> expired = run.slots.take_if_expired(child, now);
    if (!expired) continue;
    log::warn(kWatchdogTarget,
              "[drovek] Task {}[{}] exceeded its {}ms timeout; killing prefork child {}: the task stops at once, "
              "and the child is started again",
              expired->task_name, expired->job_id, expired->timeout_ms, child);
    // Its reader then meets the end of the child's output: expected, and
    // told by the line above.
    run.entries[child].killed_generation.store(expired->child_generation);
    (void)end_child(run, child, expired->child_generation);
    // Read afresh once the child has been dealt with, so the reported time includes ending it and
    // can exceed the time-out.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - expired->started);
    scheduler::FailureResult timed_out{expired->job_id,
                                       expired->task_name,
                                       fmt::format("job timed out after {}ms", expired->timeout_ms),
                                       expired->retry_count,
                                       expired->max_retries,
                                       std::max<std::int64_t>(elapsed.count(), 0),
                                       true,
                                       true};
    timed_out.claim = expired->claim;
    if (run.results.send(std::move(timed_out)) == util::SendStatus::Closed) return false;
  }
  return true;
}

}  // namespace

std::thread spawn_prefork_watchdog(std::shared_ptr<RunState> run) {
  // The lambda's own shared pointer keeps the run alive until the loop returns.
  return util::start_our_thread([run = std::move(run)] {
    util::name_this_thread("drovek-pf-watch");
    while (!run->watchdog_stop.load()) {
      std::this_thread::sleep_for(kSweepInterval);
      // Checked again so that a stop raised during the sleep is not followed by another sweep.
      if (run->watchdog_stop.load()) return;
      if (!sweep(*run)) return;
    }
  });
}

}  // namespace drovek::python::prefork
