#include "core/storage/retention_json.hpp"

#include "core/json/writer.hpp"

namespace drovek {

std::string retention_windows_to_json(const scheduler::RetentionConfig& windows) {
  json::Writer w;
  w.begin_object();
  w.key("archived_jobs_ttl_ms").optional_integer(windows.archived_jobs_ttl_ms);
  w.key("dead_letter_ttl_ms").optional_integer(windows.dead_letter_ttl_ms);
  w.key("task_logs_ttl_ms").optional_integer(windows.task_logs_ttl_ms);
  w.key("task_metrics_ttl_ms").optional_integer(windows.task_metrics_ttl_ms);
  w.key("job_errors_ttl_ms").optional_integer(windows.job_errors_ttl_ms);
  w.end_object();
  return w.take();
}

}  // namespace drovek
