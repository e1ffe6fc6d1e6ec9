#pragma once
// A task metric on Redis: the JSON under metric:{id}, indexed in
// metrics:all and metrics:by_task:{task} by when it was recorded.
#include <optional>
#include <string>

#include "core/storage/records.hpp"

namespace drovek::redis {

// The entry's JSON up to the value of its last member, the namespace: the
// job scripts record a metric in the same step as the outcome and complete
// it with the namespace they read from the job (`"null}"` or the text
// followed by "}").
std::string metric_entry_head(const TaskMetricRecord& metric);
// The whole entry, of `namespace_` (null when absent).
std::string encode_metric_entry(const TaskMetricRecord& metric, const std::optional<std::string>& namespace_);

}  // namespace drovek::redis
