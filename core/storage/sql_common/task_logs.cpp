/*
 * Builds the statements that append a task log line and read lines back, by job or over a time
 * window. Both reads select task_log_fields::kColumns, the same list task_log_from_row is built
 * on, so the columns and their reader change together.
 */
#include "core/storage/sql_common/task_logs.hpp"

#include "core/storage/sql_common/insert.hpp"
#include "core/storage/sql_common/select.hpp"

namespace drovek::sql {

namespace {

namespace l = schema::task_logs;
using schema::opt;

// Absent means "do not filter", not "match NULL". A given value compares with equality, which a
// NULL column never satisfies, so a namespace filter also leaves out lines stored without one.
std::optional<Condition> equals_if_given(const ColumnDecl& column, const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return eq(column, *value);
}

}  // namespace

SqlStatement insert_task_logs(SqlDialect dialect, const TaskLogRecord& record,
                              const std::optional<std::string>& namespace_) {
  return Insert(l::table)
      .row(InsertRow()
               .set(l::id, record.id)
               .set(l::job_id, record.job_id)
               .set(l::task_name, record.task_name)
               .set(l::level, record.level)
               .set(l::message, record.message)
               .set_optional(l::extra, opt(record.extra))
               .set(l::logged_at, record.logged_at)
               .set_optional(l::namespace_, opt(namespace_)))
      .render(dialect);
}

SqlStatement select_task_logs_by_job(SqlDialect dialect, const std::string& job_id,
                                     const std::optional<std::string>& namespace_) {
  return Select(l::table)
      .columns(task_log_fields::kColumns)
      .where(Composed(eq(l::job_id, job_id)).add(equals_if_given(l::namespace_, namespace_)))
      .order_by(asc(l::logged_at))
      .render(dialect);
}

// The limit applies after the descending order, so it drops the oldest matches: with 250 matching
// lines and a limit of 100, the 100 newest come back.
SqlStatement select_task_logs_since(SqlDialect dialect, const TaskLogQuery& query) {
  return Select(l::table)
      .columns(task_log_fields::kColumns)
      .where(Composed(ge(l::logged_at, query.since))
                 .add(equals_if_given(l::task_name, query.task_name))
                 .add(equals_if_given(l::level, query.level))
                 .add(equals_if_given(l::namespace_, query.namespace_)))
      .order_by(desc(l::logged_at))
      .limit(query.limit)
      .render(dialect);
}

}  // namespace drovek::sql
