/*
 * Lists dead letters that are old enough and below the retry limit, then sends each back with its
 * own store call. A failed call skips only its entry, and a failed listing ends the step without
 * work.
 */
#include "core/scheduler/maintenance_dlq.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "core/log.hpp"
#include "core/scheduler/paused_cache.hpp"
#include "core/storage/dispatch/maintenance.hpp"
#include "core/time.hpp"

namespace drovek::scheduler {

namespace {

constexpr std::string_view kTarget = "drovek::scheduler::maintenance";
// Bounds the work of one step; entries beyond it are left for later steps.
constexpr std::int64_t kEntriesPerStep = 50;

}  // namespace

Result<bool> run_dlq_retry_step(SchedulerState& state, std::int64_t now) {
  if (!state.config.dlq_auto_retry_delay_ms) return false;
  const std::int64_t cutoff = sat_sub(now, *state.config.dlq_auto_retry_delay_ms);
  const std::uint32_t max_retries = state.config.dlq_auto_retry_max;
  // Clamped before the cast to a signed type: a limit of 3000000000 becomes 2147483647 instead of
  // turning negative.
  const auto ceiling = static_cast<std::int32_t>(
      std::min<std::uint32_t>(max_retries, static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())));
  const std::vector<std::string> queues = refresh_paused_cache(state);

  auto entries =
      storage_list_dead_for_auto_retry(state.storage, cutoff, ceiling, state.namespace_, queues, kEntriesPerStep);
  if (!entries.ok()) {
    log::error("drovek::scheduler", "dlq auto-retry error: {}", entries.error().to_string());
    return false;
  }
  // The listing already leaves out the jobs shed by overload or a dropping
  // rate limit.
  std::uint64_t retried = 0;
  for (const DeadJobEntry& entry : *entries) {
    auto job_id = storage_retry_dead(state.storage, entry.id, state.namespace_);
    if (!job_id.ok()) {
      log::warn(kTarget, "dlq auto-retry failed for {}: {}", entry.id, job_id.error().to_string());
      continue;
    }
    // The count is widened before 1 is added, so the sum cannot overflow 32 bits; an entry with
    // count 0 logs as attempt 1.
    log::info(kTarget, "dlq auto-retry: {} -> {} (attempt {}/{})", entry.id, *job_id,
              static_cast<std::int64_t>(entry.dlq_retry_count) + 1, max_retries);
    ++retried;
  }
  if (retried > 0) log::info(kTarget, "dlq auto-retry: retried {} entries", retried);
  return retried > 0;
}

}  // namespace drovek::scheduler
