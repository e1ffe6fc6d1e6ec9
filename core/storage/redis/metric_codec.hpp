#pragma once
// A task metric on Redis: the JSON under metric:{id}, indexed in
// metrics:all and metrics:by_task:{task} by when it was recorded.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/storage/records.hpp"

namespace drovek::redis {

// The entry's JSON up to the value of its last member, the namespace: the
// job scripts record a metric in the same step as the outcome and complete
// it with the namespace they read from the job (`"null}"` or the text
// followed by "}").
std::string metric_entry_head(const TaskMetricRecord& metric);
// The whole entry, of `namespace_` (null when absent).
std::string encode_metric_entry(const TaskMetricRecord& metric, const std::optional<std::string>& namespace_);

struct MetricEntry {
  TaskMetricRecord metric;
  std::optional<std::string> namespace_;
};
// An object with every member but the namespace required, or the array of
// the eight values.
Result<MetricEntry> decode_metric_entry(std::string_view text);

}  // namespace drovek::redis
