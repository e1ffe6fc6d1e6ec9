#include "core/storage/sql_common/periodic_tasks.hpp"

#include "core/storage/schema/tables.hpp"
#include "core/storage/sql_common/delete.hpp"
#include "core/storage/sql_common/insert.hpp"
#include "core/storage/sql_common/select.hpp"
#include "core/storage/sql_common/update.hpp"

namespace drovek::sql {

namespace {
namespace p = schema::periodic_tasks;
}  // namespace

SqlStatement upsert_periodic_tasks(SqlDialect dialect, const PeriodicTaskRecord& task) {
  using schema::opt;
  InsertRow row;
  row.set(p::name, task.name)
      .set(p::task_name, task.task_name)
      .set(p::cron_expr, task.cron_expr)
      .set_optional(p::args, opt(task.args))
      .set_optional(p::kwargs, opt(task.kwargs))
      .set(p::queue, task.queue)
      .set(p::enabled, task.enabled)
      .set(p::next_run, task.next_run)
      .set_optional(p::timezone, opt(task.timezone));
  return upsert_whole_row(dialect, p::table, {p::name}, std::move(row));
}

SqlStatement select_periodic_tasks(SqlDialect dialect) { return Select(p::table).columns(p::columns).render(dialect); }

SqlStatement select_due_periodic_tasks(SqlDialect dialect, std::int64_t from, std::int64_t now) {
  return Select(p::table)
      .columns(p::columns)
      .where(eq(p::enabled, true))
      .where(ge(p::next_run, from))
      .where(le(p::next_run, now))
      .render(dialect);
}

SqlStatement select_next_periodic_run(SqlDialect dialect, std::int64_t after) {
  return Select(p::table)
      .column(p::next_run)
      .where(eq(p::enabled, true))
      .where(gt(p::next_run, after))
      .order_by(asc(p::next_run))
      .limit(1)
      .render(dialect);
}

SqlStatement update_periodic_enabled(SqlDialect dialect, const std::string& name, bool enabled) {
  return *Update(p::table).set(schema::assign(p::enabled, enabled)).where(eq(p::name, name)).render(dialect);
}

SqlStatement delete_periodic_task(SqlDialect dialect, const std::string& name) {
  return Delete(p::table).where(eq(p::name, name)).render(dialect);
}

SqlStatement update_periodic_schedule(SqlDialect dialect, const std::string& name, std::int64_t expected_next_run,
                                      std::optional<std::int64_t> last_run, std::int64_t next_run) {
  // Two assignments, one of them plain, always render.
  return *Update(p::table)
              .set(schema::assign_nullable(p::last_run, schema::opt(last_run)))
              .set(schema::assign(p::next_run, next_run))
              .where(eq(p::name, name))
              .where(eq(p::next_run, expected_next_run))
              .render(dialect);
}

}  // namespace drovek::sql
