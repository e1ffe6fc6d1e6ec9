#include "core/storage/sql_common/task_metrics.hpp"

#include "core/storage/schema/tables.hpp"
#include "core/storage/sql_common/insert.hpp"

namespace drovek::sql {

SqlStatement insert_task_metrics(SqlDialect dialect, const TaskMetricInsert& metric) {
  namespace m = schema::task_metrics;
  return Insert(m::table)
      .row(InsertRow()
               .set(m::id, metric.id)
               .set(m::task_name, metric.task_name)
               .set(m::job_id, metric.job_id)
               .set(m::wall_time_ns, metric.wall_time_ns)
               .set(m::memory_bytes, metric.memory_bytes)
               .set(m::succeeded, metric.succeeded)
               .set(m::recorded_at, metric.recorded_at)
               .set_optional(m::namespace_, schema::opt(metric.namespace_)))
      .render(dialect);
}

}  // namespace drovek::sql
