/*
 * Writes a task metric as JSON, in one go or as a head that is completed later, and reads it back
 * through a field table. Both ways of writing share the same head, so their entries cannot drift
 * apart.
 */
#include "core/storage/redis/metric_codec.hpp"

#include <array>

#include "core/json/escape.hpp"
#include "core/json/struct_reader.hpp"
#include "core/json/writer.hpp"

namespace drovek::redis {

namespace {

// The order fixes the indexes in decode_metric_entry and the places in the array form. The
// namespace has to stay last, since the head stops just before its value.
constexpr std::array<json::StructField, 8> kFields = {{
    {"id", true},
    {"task_name", true},
    {"job_id", true},
    {"wall_time_ns", true},
    {"memory_bytes", true},
    {"succeeded", true},
    {"recorded_at", true},
    {"namespace", false},
}};
constexpr json::StructShape kShape{"MetricEntry", kFields, kFields.size()};

}  // namespace

std::string metric_entry_head(const TaskMetricRecord& metric) {
  json::Writer writer;
  writer.begin_object();
  writer.key("id").string(metric.id);
  writer.key("task_name").string(metric.task_name);
  writer.key("job_id").string(metric.job_id);
  writer.key("wall_time_ns").integer(metric.wall_time_ns);
  writer.key("memory_bytes").integer(metric.memory_bytes);
  writer.key("succeeded").boolean(metric.succeeded);
  writer.key("recorded_at").integer(metric.recorded_at);
  // The object is left open on purpose: the text ends where the value belongs, so it is not valid
  // JSON until a value and "}" follow.
  writer.key("namespace");
  return writer.take();
}

std::string encode_metric_entry(const TaskMetricRecord& metric, const std::optional<std::string>& namespace_) {
  std::string entry = metric_entry_head(metric);
  // The namespace is added as raw text outside the writer, so it has to be escaped and quoted
  // here.
  entry += namespace_ ? json::escaped_string(*namespace_) : "null";
  entry += '}';
  return entry;
}

Result<MetricEntry> decode_metric_entry(std::string_view text) {
  MetricEntry out;
  TaskMetricRecord& m = out.metric;
  // The first field that fails to read ends the decode with its error, and no partly filled entry
  // is returned.
  DROVEK_TRY(json::read_struct_document(text, kShape, [&](json::Reader& r, std::size_t index) -> Status {
    switch (index) {
      case 0: { DROVEK_TRY_ASSIGN(m.id, r.read_string()); break; }
      case 1: { DROVEK_TRY_ASSIGN(m.task_name, r.read_string()); break; }
      case 2: { DROVEK_TRY_ASSIGN(m.job_id, r.read_string()); break; }
      case 3: { DROVEK_TRY_ASSIGN(m.wall_time_ns, r.read_i64()); break; }
      case 4: { DROVEK_TRY_ASSIGN(m.memory_bytes, r.read_i64()); break; }
      case 5: { DROVEK_TRY_ASSIGN(m.succeeded, r.read_bool()); break; }
      case 6: { DROVEK_TRY_ASSIGN(m.recorded_at, r.read_i64()); break; }
      case 7: return json::read_optional(r, out.namespace_, [&] { return r.read_string(); });
    }
    return {};
  }));
  return out;
}

}  // namespace drovek::redis
