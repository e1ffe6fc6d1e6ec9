/*
 * Settles how long five kinds of history are kept and tells others about it.
 * resolve_retention_windows turns a queue's settings into one RetentionConfig, in which an absent
 * window means no cut-off for that store. Those windows feed the JSON document kept under a
 * settings key, the dry-run report and the logged notice. A window becomes a cut-off by
 * subtracting it from the caller's `now`, so the functions here read no clock and keep no state
 * between calls.
 */
#include "core/scheduler/retention.hpp"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "core/json/struct_reader.hpp"
#include "core/json/writer.hpp"
#include "core/log.hpp"
#include "core/storage/dispatch/coordination.hpp"
#include "core/storage/dispatch/maintenance.hpp"
#include "core/storage/retention_json.hpp"
#include "core/time.hpp"

namespace drovek::scheduler {

namespace {

// A negative window means no cut-off for its store and becomes absent here. Zero is kept: its
// cut-off is `now` itself.
std::optional<std::int64_t> kept(std::optional<std::int64_t> window) {
  if (window && *window < 0) return std::nullopt;
  return window;
}

// Years the notice writes as a date; a cut-off further out is written in ms.
constexpr std::int64_t kMaxCalendarYear = 262'142;

// RFC 3339 in UTC, milliseconds only when there are some.
std::string cutoff_text(std::int64_t cutoff_ms) {
  // Division truncates toward zero, so a negative remainder takes one more second off to round
  // down. For -1500 ms this gives -1 - 1 = -2 seconds, and the next line gives (-500 + 1000) %
  // 1000 = 500 ms: -2 s plus .500 is -1.5 s again.
  const std::int64_t seconds = cutoff_ms / 1000 - (cutoff_ms % 1000 < 0 ? 1 : 0);
  const std::int64_t millis = (cutoff_ms % 1000 + 1000) % 1000;
  const cctz::civil_second t = cctz::convert(cctz::time_point<cctz::seconds>(cctz::seconds(seconds)),
                                             cctz::utc_time_zone());
  if (std::llabs(t.year()) > kMaxCalendarYear) return fmt::format("{}ms", cutoff_ms);
  // Four digits without a sign from 0 to 9999; outside that the sign is written and counts toward
  // the width of five, so -44 becomes -0044 and 12000 becomes +12000.
  const std::string year = t.year() >= 0 && t.year() <= 9999 ? fmt::format("{:04}", t.year())
                                                              : fmt::format("{:+05}", t.year());
  std::string text = fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", year, t.month(), t.day(), t.hour(), t.minute(),
                                 t.second());
  if (millis != 0) text += fmt::format(".{:03}", millis);
  return text + "+00:00";
}

// effective_retention_from_json switches on positions in this table, so the two must keep the same
// order. Swapping enabled and defaulted here alone would exchange their values without an error,
// both being booleans. The count in kDocumentShape has to follow the table's length.
constexpr json::StructField kDocumentFields[] = {
    {"enabled", true}, {"defaulted", true}, {"namespace", true}, {"reported_at", true}, {"windows", true},
};
constexpr json::StructShape kDocumentShape{"EffectiveRetention", kDocumentFields, 5};

std::optional<std::int64_t> cutoff_of(std::int64_t now, std::optional<std::int64_t> window) {
  if (!window) return std::nullopt;
  return sat_sub(now, *window);
}

}  // namespace

// A present config decides alone, window by window. With only dead_letter_ttl_ms = 1000 set and a
// fallback of 60000, dead letters get 1000 and the other four stay absent rather than taking
// 60000; a config with nothing set therefore turns retention off.
RetentionConfig resolve_retention_windows(const std::optional<RetentionConfig>& config,
                                          std::optional<std::int64_t> fallback) {
  if (config) {
    return {kept(config->archived_jobs_ttl_ms), kept(config->dead_letter_ttl_ms), kept(config->task_logs_ttl_ms),
            kept(config->task_metrics_ttl_ms), kept(config->job_errors_ttl_ms)};
  }
  if (!fallback) {
    return {kDefaultArchivedJobsTtlMs, kDefaultDeadLetterTtlMs, kDefaultTaskLogsTtlMs, kDefaultTaskMetricsTtlMs,
            kDefaultJobErrorsTtlMs};
  }
  // The result is five absent windows, not five negative ones: later code tests only for presence,
  // and a negative window would put the cut-off after `now`.
  if (*fallback < 0) return {};
  return {fallback, fallback, fallback, fallback, fallback};
}

// Looks at presence, not value, so a window of zero counts as retention being on.
bool any_window(const RetentionConfig& w) {
  return w.archived_jobs_ttl_ms || w.dead_letter_ttl_ms || w.task_logs_ttl_ms || w.task_metrics_ttl_ms ||
         w.job_errors_ttl_ms;
}

std::string effective_retention_to_json(const EffectiveRetention& document) {
  json::Writer w;
  w.begin_object();
  w.key("enabled").boolean(document.enabled);
  w.key("defaulted").boolean(document.defaulted);
  w.key("namespace").string(document.namespace_);
  w.key("reported_at").integer(document.reported_at);
  w.key("windows").raw(retention_windows_to_json(document.windows));
  w.end_object();
  return w.take();
}

// No namespace and a namespace named "default" share the key retention:effective:default, and so
// one document.
std::string effective_retention_key(const std::optional<std::string>& namespace_) {
  return "retention:effective:" + namespace_.value_or("default");
}

// The key comes from the argument, not from document.namespace_, so the caller has to keep the two
// in agreement.
Status publish_effective_retention(const StorageBackend& backend, const std::optional<std::string>& namespace_,
                                   const EffectiveRetention& document) {
  return storage_set_setting(backend, effective_retention_key(namespace_), effective_retention_to_json(document));
}

Result<EffectiveRetention> effective_retention_from_json(std::string_view text) {
  EffectiveRetention document;
  DROVEK_TRY(json::read_struct_document(text, kDocumentShape, [&](json::Reader& r, std::size_t index) -> Status {
    switch (index) {
      case 0: { DROVEK_TRY_ASSIGN(document.enabled, r.read_bool()); break; }
      case 1: { DROVEK_TRY_ASSIGN(document.defaulted, r.read_bool()); break; }
      case 2: { DROVEK_TRY_ASSIGN(document.namespace_, r.read_string()); break; }
      case 3: { DROVEK_TRY_ASSIGN(document.reported_at, r.read_i64()); break; }
      case 4: { DROVEK_TRY_ASSIGN(document.windows, read_retention_windows(r)); break; }
    }
    return {};
  }));
  return document;
}

Result<std::optional<std::string>> read_effective_retention(const StorageBackend& backend,
                                                            const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(const auto stored,
                    storage_get_setting(backend, effective_retention_key(namespace_)));
  if (!stored) return std::optional<std::string>{};
  auto document = effective_retention_from_json(*stored);
  if (!document.ok()) {
    log::warn("drovek::scheduler::retention", "published retention document for {} is unparseable: {}",
              namespace_.value_or("default"), document.error().detail());
    return std::optional<std::string>{};
  }
  // Written out again from the parsed value, so whitespace and unknown members of the stored text
  // do not reach the caller.
  return std::optional<std::string>{effective_retention_to_json(*document)};
}

Result<std::string> retention_dry_run_report(const StorageBackend& backend, const std::optional<RetentionConfig>& config,
                                             std::optional<std::int64_t> fallback,
                                             const std::optional<std::string>& namespace_, std::int64_t now) {
  const RetentionConfig windows = resolve_retention_windows(config, fallback);
  // Filled by position: two cut-offs exchanged here would still compile, since they share one
  // type, and would count one store by another's window.
  const RetentionCutoffs cutoffs{cutoff_of(now, windows.archived_jobs_ttl_ms), cutoff_of(now, windows.dead_letter_ttl_ms),
                                 cutoff_of(now, windows.task_logs_ttl_ms), cutoff_of(now, windows.task_metrics_ttl_ms),
                                 cutoff_of(now, windows.job_errors_ttl_ms)};
  DROVEK_TRY_ASSIGN(const RetentionCounts counts,
                    storage_dry_run_retention(backend, cutoffs, now));
  json::Writer w;
  w.begin_object();
  w.key("enabled").boolean(any_window(windows));
  // True only when the recommended windows were used; an empty config reports both enabled and
  // defaulted as false.
  w.key("defaulted").boolean(!config && !fallback);
  w.key("namespace").string(namespace_.value_or("default"));
  w.key("reference_time").integer(now);
  w.key("windows").raw(retention_windows_to_json(windows));
  w.key("counts").begin_object();
  w.key("archived_jobs").unsigned_integer(counts.archived_jobs);
  w.key("dead_letter").unsigned_integer(counts.dead_letter);
  w.key("task_logs").unsigned_integer(counts.task_logs);
  w.key("task_metrics").unsigned_integer(counts.task_metrics);
  w.key("job_errors").unsigned_integer(counts.job_errors);
  w.end_object();
  w.key("total").unsigned_integer(counts.archived_jobs + counts.dead_letter + counts.task_logs + counts.task_metrics +
                                  counts.job_errors);
  w.end_object();
  return w.take();
}

// Tries the units from the largest down and takes the first that divides evenly: 5400000 ms is no
// whole number of days or hours and gives 90m, while 90000 gives 90s. Zero divides by a day and
// gives 0d.
std::string retention_duration_text(std::int64_t window_ms) {
  constexpr std::int64_t kSecond = 1000, kMinute = 60 * kSecond, kHour = 60 * kMinute, kDay = 24 * kHour;
  if (window_ms % kDay == 0) return fmt::format("{}d", window_ms / kDay);
  if (window_ms % kHour == 0) return fmt::format("{}h", window_ms / kHour);
  if (window_ms % kMinute == 0) return fmt::format("{}m", window_ms / kMinute);
  if (window_ms % kSecond != 0) return fmt::format("{}ms", window_ms);
  return fmt::format("{}s", window_ms / kSecond);
}

std::string retention_notice_text(const std::string& namespace_, const RetentionConfig& windows, std::int64_t now) {
  std::string text = fmt::format(
      "retention is ON by default for namespace '{}': history is auto-deleted on the recommended windows below. "
      "Set explicit windows, or pass an empty retention config to disable.",
      namespace_);
  const std::pair<const char*, std::optional<std::int64_t>> stores[] = {
      {"archived_jobs", windows.archived_jobs_ttl_ms}, {"dead_letter", windows.dead_letter_ttl_ms},
      {"task_metrics", windows.task_metrics_ttl_ms},   {"job_errors", windows.job_errors_ttl_ms},
      {"task_logs", windows.task_logs_ttl_ms},
  };
  for (const auto& [store, window] : stores) {
    if (!window) continue;
    text += fmt::format("\n  {}: delete after {} (cutoff {})", store, retention_duration_text(*window),
                        cutoff_text(sat_sub(now, *window)));
  }
  return text;
}

// The text is passed as an argument of "{}" and not as the format itself, so braces in a namespace
// name are printed as they are. Nothing here stops a second notice; a caller that wants just one
// has to guard the call.
void retention_report(const std::string& namespace_, const RetentionConfig& windows, std::int64_t now) {
  log::warn("drovek::scheduler::maintenance", "{}", retention_notice_text(namespace_, windows, now));
}

}  // namespace drovek::scheduler
