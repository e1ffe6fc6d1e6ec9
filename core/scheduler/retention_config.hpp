#pragma once
// The explicit retention windows a queue may be given; an absent window
// falls back to the queue's result time-to-live when retention runs.
#include <cstdint>
#include <optional>

namespace drovek::scheduler {

struct RetentionConfig {
  std::optional<std::int64_t> archived_jobs_ttl_ms;
  std::optional<std::int64_t> dead_letter_ttl_ms;
  std::optional<std::int64_t> task_logs_ttl_ms;
  std::optional<std::int64_t> task_metrics_ttl_ms;
  std::optional<std::int64_t> job_errors_ttl_ms;
};

}  // namespace drovek::scheduler
