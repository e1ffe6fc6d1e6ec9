#pragma once
// The JSON form of the five retention windows, as carried by the published
// retention report.
#include <string>

#include "core/json/reader.hpp"
#include "core/result.hpp"
#include "core/scheduler/retention_config.hpp"

namespace drovek {

// One compact object with the windows in the order archived_jobs_ttl_ms,
// dead_letter_ttl_ms, task_logs_ttl_ms, task_metrics_ttl_ms,
// job_errors_ttl_ms; absent windows as null.
std::string retention_windows_to_json(const scheduler::RetentionConfig& windows);
// The same object read back: a missing or null window is absent, a window
// given twice is an error, unknown members are skipped.
Result<scheduler::RetentionConfig> read_retention_windows(json::Reader& reader);

}  // namespace drovek
