#pragma once
// The retention policy in force: the five windows resolved from the queue's
// configuration, the document the elected cleaner publishes so every process
// can see them, and the notice written when retention is on only because
// nothing was configured.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/scheduler/retention_config.hpp"
#include "core/storage/backend.hpp"

namespace drovek::scheduler {

// Recommended windows, used when neither retention nor a result
// time-to-live is configured.
inline constexpr std::int64_t kDefaultArchivedJobsTtlMs = 604'800'000;  // 7 days
inline constexpr std::int64_t kDefaultDeadLetterTtlMs = 2'592'000'000;  // 30 days
inline constexpr std::int64_t kDefaultTaskLogsTtlMs = 259'200'000;      // 3 days
inline constexpr std::int64_t kDefaultTaskMetricsTtlMs = 604'800'000;   // 7 days
inline constexpr std::int64_t kDefaultJobErrorsTtlMs = 604'800'000;     // 7 days

// A configuration keeps its non-negative windows and ignores the fallback;
// without one, the fallback applies to every window (a negative fallback
// turns retention off), and without either the recommended windows apply.
RetentionConfig resolve_retention_windows(const std::optional<RetentionConfig>& config,
                                          std::optional<std::int64_t> fallback);

bool any_window(const RetentionConfig& windows);

struct EffectiveRetention {
  std::int64_t reported_at = 0;
  bool enabled = false;
  bool defaulted = false;
  RetentionConfig windows;
  std::string namespace_;  // "default" for a queue without one
};

// One compact object: enabled, defaulted, namespace, reported_at, windows.
std::string effective_retention_to_json(const EffectiveRetention& document);
// The settings key the document is published under.
std::string effective_retention_key(const std::optional<std::string>& namespace_);
Status publish_effective_retention(const StorageBackend& backend, const std::optional<std::string>& namespace_,
                                   const EffectiveRetention& document);
// Every member required, each at most once; unknown members are dropped.
Result<EffectiveRetention> effective_retention_from_json(std::string_view text);
// The published document in its compact form, or none when nothing (or
// nothing readable, which is logged) is published. Only a failing settings
// read is an error.
Result<std::optional<std::string>> read_effective_retention(const StorageBackend& backend,
                                                            const std::optional<std::string>& namespace_);
// What a purge with the resolved windows would delete at `now`, as one
// compact object: enabled, defaulted, namespace, reference_time, windows,
// counts (per store) and total. Deletes nothing.
Result<std::string> retention_dry_run_report(const StorageBackend& backend, const std::optional<RetentionConfig>& config,
                                             std::optional<std::int64_t> fallback,
                                             const std::optional<std::string>& namespace_, std::int64_t now);

// "7d", "3h", "2m", "90s" or "1500ms": the largest whole unit.
std::string retention_duration_text(std::int64_t window_ms);
// The defaulted-retention notice, logged as one warning.
std::string retention_notice_text(const std::string& namespace_, const RetentionConfig& windows, std::int64_t now);
void retention_report(const std::string& namespace_, const RetentionConfig& windows, std::int64_t now);

}  // namespace drovek::scheduler
