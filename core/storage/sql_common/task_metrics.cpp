/*
 * Builds the statements that store one metric row per execution, read a window of them back and
 * look up a single one. The window read selects the columns task_metric_from_row is built on, so
 * its rows can go straight to that reader.
 */
#include "core/storage/sql_common/task_metrics.hpp"

#include "core/storage/sql_common/insert.hpp"
#include "core/storage/sql_common/select.hpp"

namespace drovek::sql {

namespace {

namespace m = schema::task_metrics;

// No value gives no condition, so the query stays open on that column instead of asking for NULL.
std::optional<Condition> equals_if_given(const ColumnDecl& column, const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return eq(column, *value);
}

}  // namespace

SqlStatement insert_task_metrics(SqlDialect dialect, const TaskMetricInsert& metric) {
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

// The bound is inclusive: with since 1000 a metric recorded at 1000 is returned and one at 999 is
// not. No row limit is set, so the result grows with the window.
SqlStatement select_task_metrics_since(SqlDialect dialect, std::int64_t since,
                                       const std::optional<std::string>& task_name,
                                       const std::optional<std::string>& namespace_) {
  return Select(m::table)
      .columns(task_metric_fields::kColumns)
      .where(Composed(ge(m::recorded_at, since))
                 .add(equals_if_given(m::task_name, task_name))
                 .add(equals_if_given(m::namespace_, namespace_)))
      .order_by(desc(m::recorded_at))
      .render(dialect);
}

// Returns just the id, so the answer lies in whether a row comes back; an id recorded for another
// job gives none.
SqlStatement select_task_metrics_of_job(SqlDialect dialect, const std::string& id, const std::string& job_id) {
  return Select(m::table).column(m::id).where(Composed(eq(m::id, id)).add(eq(m::job_id, job_id))).render(dialect);
}

}  // namespace drovek::sql
