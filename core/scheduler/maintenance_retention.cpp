/*
 * Runs one retention sweep behind a named lock. The windows are resolved once, and the same values
 * feed the notice, the published document and the purges, so what is announced matches what is
 * applied. Each cut-off computed here counts back from the one `now` passed in. The purges run one
 * after another, and the sum of their counts decides both the log line and the return value.
 */
#include "core/scheduler/maintenance_retention.hpp"

#include <utility>
#include <mutex>
#include <string_view>

#include "core/log.hpp"
#include "core/scheduler/retention.hpp"
#include "core/storage/dispatch/coordination.hpp"
#include "core/storage/dispatch/maintenance.hpp"
#include "core/storage/dispatch/topics.hpp"
#include "core/time.hpp"

namespace drovek::scheduler {

namespace {

constexpr std::string_view kTarget = "drovek::scheduler::maintenance";
// Five minutes. The step never releases the lock itself, so it stays held between sweeps until it
// is extended or runs out.
constexpr std::int64_t kLockTtlMs = 300'000;
// Topic messages removed per sweep at most; a larger backlog goes over the
// following sweeps.
constexpr std::int64_t kTopicMessagesPerSweep = 10'000;

// A failing purge costs only its own count: the others still run.
std::uint64_t run_purge_step(std::string_view name, const Result<std::uint64_t>& purged) {
  if (purged.ok()) return *purged;
  log::warn(kTarget, "{} failed: {}", name, purged.error().to_string());
  return 0;
}

// No window stays no cut-off. With now at 1'000'000 and a window of 300'000 the cut-off is
// 700'000.
std::optional<std::int64_t> cutoff(std::int64_t now, std::optional<std::int64_t> window) {
  if (!window) return std::nullopt;
  return sat_sub(now, *window);
}

}  // namespace

Result<bool> run_retention_step(SchedulerState& state, std::int64_t now) {
  auto held = storage_hold_lock(state.storage, "drovek:retention", state.scheduler_id, kLockTtlMs);
  if (!held.ok()) {
    log::warn(kTarget, "retention election failed: {}", held.error().to_string());
    return false;
  }
  if (!*held) return false;

  const RetentionConfig windows = resolve_retention_windows(state.config.retention, state.config.result_ttl_ms);
  // Setting either the retention or the result TTL is enough to count as configured.
  const bool defaulted = !state.config.retention && !state.config.result_ttl_ms;
  const std::string namespace_name = state.namespace_.value_or("default");
  // If the report throws, call_once leaves its flag unset, so a later sweep tries the notice
  // again.
  if (defaulted) std::call_once(state.retention_notice, [&] { retention_report(namespace_name, windows, now); });

  const EffectiveRetention document{now, any_window(windows), defaulted, windows, namespace_name};
  auto published = publish_effective_retention(state.storage, state.namespace_, document);
  if (!published.ok())
    log::warn(kTarget, "publishing the retention windows failed: {}", published.error().to_string());

  const StorageBackend& storage = state.storage;
  // This purge and the next are called even without a window, handing the store an empty cut-off;
  // errors, metrics and logs are skipped altogether when theirs is unset.
  const std::uint64_t completed = run_purge_step(
      "purge_completed_with_ttl", storage_purge_completed_with_ttl(storage, cutoff(now, windows.archived_jobs_ttl_ms)));
  const std::uint64_t dead = run_purge_step(
      "purge_dead_with_ttl", storage_purge_dead_with_ttl(storage, cutoff(now, windows.dead_letter_ttl_ms)));
  std::uint64_t errors = 0, metrics = 0, logs = 0;
  if (windows.job_errors_ttl_ms) {
    errors = run_purge_step("purge_job_errors",
                            storage_purge_job_errors(storage, sat_sub(now, *windows.job_errors_ttl_ms)));
  }
  if (windows.task_metrics_ttl_ms) {
    metrics = run_purge_step("purge_metrics",
                             storage_purge_task_metrics(storage, sat_sub(now, *windows.task_metrics_ttl_ms)));
  }
  if (windows.task_logs_ttl_ms) {
    logs = run_purge_step("purge_task_logs", storage_purge_task_logs(storage, sat_sub(now, *windows.task_logs_ttl_ms)));
  }
  const std::uint64_t topic_messages = run_purge_step(
      "purge_topic_messages", storage_purge_topic_messages(storage, now, kTopicMessagesPerSweep));
  // A failed purge adds 0 here, so a sweep whose purges all fail returns false, like one with
  // nothing to remove.
  const std::uint64_t total = completed + dead + errors + metrics + logs + topic_messages;
  if (total > 0) {
    log::info(kTarget, "auto-cleanup: purged {} completed, {} dead, {} errors, {} metrics, {} logs, {} topic messages",
              completed, dead, errors, metrics, logs, topic_messages);
  }
  return total > 0;
}

}  // namespace drovek::scheduler
