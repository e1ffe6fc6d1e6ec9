#include "core/storage/redis/metric_codec.hpp"

#include "core/json/escape.hpp"
#include "core/json/writer.hpp"

namespace drovek::redis {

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
  writer.key("namespace");
  return writer.take();
}

std::string encode_metric_entry(const TaskMetricRecord& metric, const std::optional<std::string>& namespace_) {
  std::string entry = metric_entry_head(metric);
  entry += namespace_ ? json::escaped_string(*namespace_) : "null";
  entry += '}';
  return entry;
}

}  // namespace drovek::redis
