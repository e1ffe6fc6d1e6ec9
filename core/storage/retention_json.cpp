/*
 * Writes the retention windows as a JSON object and reads them back. The writer names the keys
 * itself, while the reader finds them through a table of field names whose positions select the
 * member to fill, so the key names, the table and the list of members have to change together.
 */
#include "core/storage/retention_json.hpp"

#include "core/json/struct_reader.hpp"
#include "core/json/writer.hpp"

namespace drovek {

namespace {

constexpr json::StructField kWindowFields[] = {
    {"archived_jobs_ttl_ms", false}, {"dead_letter_ttl_ms", false}, {"task_logs_ttl_ms", false},
    {"task_metrics_ttl_ms", false},  {"job_errors_ttl_ms", false},
};
constexpr json::StructShape kWindowsShape{"RetentionConfig", kWindowFields, 0};

// Reads one window: null clears it, and anything else has to read as a 64-bit integer or the error
// goes to the caller.
Status read_window(json::Reader& reader, std::optional<std::int64_t>& window) {
  DROVEK_TRY_ASSIGN(const bool null, reader.skip_null());
  if (null) {
    window.reset();
    return {};
  }
  DROVEK_TRY_ASSIGN(window, reader.read_i64());
  return {};
}

}  // namespace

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

Result<scheduler::RetentionConfig> read_retention_windows(json::Reader& reader) {
  scheduler::RetentionConfig windows;
  // Same order as kWindowFields: index 2 is "task_logs_ttl_ms" in both. The members share one
  // type, so a mismatch would compile and put values in the wrong windows.
  std::optional<std::int64_t>* const slots[] = {&windows.archived_jobs_ttl_ms, &windows.dead_letter_ttl_ms,
                                                &windows.task_logs_ttl_ms, &windows.task_metrics_ttl_ms,
                                                &windows.job_errors_ttl_ms};
  DROVEK_TRY(json::read_struct(reader, kWindowsShape,
                               [&](json::Reader& r, std::size_t index) { return read_window(r, *slots[index]); }));
  return windows;
}

}  // namespace drovek
