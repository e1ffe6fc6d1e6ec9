#pragma once
// Task metrics: one append-only row per finished execution.
#include <cstdint>
#include <optional>
#include <string>

#include "core/storage/sql/value.hpp"

namespace drovek::sql {

struct TaskMetricInsert {
  std::string id;  // a fresh UUID v7
  std::string task_name;
  std::string job_id;
  std::int64_t wall_time_ns = 0;
  std::int64_t memory_bytes = 0;
  bool succeeded = false;
  std::int64_t recorded_at = 0;
  std::optional<std::string> namespace_;  // absent: the column is left NULL
};

SqlStatement insert_task_metrics(SqlDialect dialect, const TaskMetricInsert& metric);

}  // namespace drovek::sql
