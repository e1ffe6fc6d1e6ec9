#pragma once
// Task metrics: one append-only row per finished execution.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/storage/records.hpp"
#include "core/storage/schema/tables.hpp"
#include "core/storage/sql/row_reader.hpp"
#include "core/storage/sql/value.hpp"

namespace drovek::sql {

struct TaskMetricInsert {
  std::string id;  // a UUID v7 of the outcome's
  std::string task_name;
  std::string job_id;
  std::int64_t wall_time_ns = 0;
  std::int64_t memory_bytes = 0;
  bool succeeded = false;
  std::int64_t recorded_at = 0;
  std::optional<std::string> namespace_;  // absent: the column is left NULL
};

SqlStatement insert_task_metrics(SqlDialect dialect, const TaskMetricInsert& metric);

namespace task_metric_fields {
namespace m = schema::task_metrics;
// The namespace only filters: a record never carries it, so it is not read.
inline constexpr std::array kColumns{m::id,           m::task_name, m::job_id,     m::wall_time_ns,
                                     m::memory_bytes, m::succeeded, m::recorded_at};
inline constexpr FieldBinding<TaskMetricRecord> kBindings[] = {
    bind_field<&TaskMetricRecord::id>(m::id),
    bind_field<&TaskMetricRecord::task_name>(m::task_name),
    bind_field<&TaskMetricRecord::job_id>(m::job_id),
    bind_field<&TaskMetricRecord::wall_time_ns>(m::wall_time_ns),
    bind_field<&TaskMetricRecord::memory_bytes>(m::memory_bytes),
    bind_field<&TaskMetricRecord::succeeded>(m::succeeded),
    bind_field<&TaskMetricRecord::recorded_at>(m::recorded_at),
};
}  // namespace task_metric_fields

inline constexpr auto task_metric_from_row = row_reader(task_metric_fields::kColumns, task_metric_fields::kBindings);

// Metrics recorded at or after `since` (epoch ms), newest first; a task name
// or a namespace given narrows them to it (a NULL namespace never matches).
SqlStatement select_task_metrics_since(SqlDialect dialect, std::int64_t since,
                                       const std::optional<std::string>& task_name,
                                       const std::optional<std::string>& namespace_);

// The metric `id` when it was recorded for `job_id`: at most one row.
SqlStatement select_task_metrics_of_job(SqlDialect dialect, const std::string& id, const std::string& job_id);

}  // namespace drovek::sql
