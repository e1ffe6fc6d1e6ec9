/*
 * Keeps the paused queue names in the state, under the cache's mutex, and filters the configured
 * queues by them.
 */
#include "core/scheduler/paused_cache.hpp"

#include "core/storage/dispatch/coordination.hpp"

namespace drovek::scheduler {

namespace {
constexpr std::int64_t kRefreshAfterMs = 1000;
}  // namespace

std::vector<std::string> refresh_paused_cache(SchedulerState& state) {
  PausedQueueCache& cache = state.paused_cache;
  std::lock_guard lock(cache.mutex);
  const std::int64_t now = state.clock->monotonic_ms();
  // A reading before the last refresh counts as no time passed.
  const std::int64_t age = now > cache.refreshed_at ? now - cache.refreshed_at : 0;
  // An age of exactly 1000 ms still uses the cache; 1001 reads again.
  if (age > kRefreshAfterMs) {
    auto paused = storage_list_paused_queues(state.storage);
    cache.paused.clear();
    if (paused) cache.paused.insert(paused->begin(), paused->end());
    // Set after a failed read too, so a failing store is not asked again at every call.
    cache.refreshed_at = now;
  }
  if (cache.paused.empty()) return state.queues;
  std::vector<std::string> active;
  for (const auto& queue : state.queues) {
    if (!cache.paused.contains(queue)) active.push_back(queue);
  }
  return active;
}

}  // namespace drovek::scheduler
