#include "core/storage/sql_common/periodic_tasks.hpp"

#include "core/storage/schema/tables.hpp"
#include "core/storage/sql_common/delete.hpp"
#include "core/storage/sql_common/insert.hpp"
#include "core/storage/sql_common/select.hpp"
#include "core/storage/sql_common/update.hpp"

namespace drovek::sql {

namespace {
namespace p = schema::periodic_tasks;

// The schedules of one namespace, or those without one. IS NULL is written
// into the text as it stands in the predicate of their partial index, so
// that the index serves a prepared statement's generic plan too.
Condition in_namespace(const std::optional<std::string>& namespace_) {
  return namespace_ ? eq(p::namespace_, *namespace_) : is_null(p::namespace_);
}

// The schedules whose namespace was never recorded, as the predicate of
// their partial index reads.
Condition unrecorded() { return is_null(p::namespace_recorded); }

// What a namespace reaches: its own schedules and those of no namespace
// known. The latter hold no namespace either, so without one the two are
// the rows that hold none.
Condition reached_from(const std::optional<std::string>& namespace_) {
  return namespace_ ? in_namespace(namespace_) || unrecorded() : in_namespace(namespace_);
}

// A read by next run, built by `read` once for each index range the
// namespace's schedules sit in: those of no namespace read their own
// partial index, which holds the unrecorded rows too; those of a namespace
// read its part of the namespace index, then the index of the unrecorded
// rows.
template <class Read>
std::vector<SqlStatement> by_next_run_range(const std::optional<std::string>& namespace_, Read read) {
  std::vector<SqlStatement> out{read(in_namespace(namespace_))};
  if (namespace_) out.push_back(read(unrecorded()));
  return out;
}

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
      .set_optional(p::timezone, opt(task.timezone))
      .set_optional(p::namespace_, opt(task.namespace_))
      .set(p::namespace_recorded, true);
  // A REPLACE would take the name from another namespace, so SQLite's
  // registration is an upsert too, one that writes what a REPLACE leaves.
  // A row of no namespace known is taken into the registering one, which
  // the write records.
  const bool whole_row = dialect == SqlDialect::Sqlite;
  SetList set = row_assignments(row, whole_row ? AbsentColumns::Clear : AbsentColumns::Keep);
  if (whole_row) set.push_back(schema::assign_nullable(p::last_run, std::nullopt));
  return Insert(p::table)
      .row(std::move(row))
      .on_conflict_do_update({p::name}, std::move(set), reached_from(task.namespace_))
      .render(dialect);
}

SqlStatement select_periodic_tasks(SqlDialect dialect, const std::optional<std::string>& namespace_) {
  return Select(p::table).columns(p::columns).where(reached_from(namespace_)).render(dialect);
}

std::vector<SqlStatement> select_due_periodic_tasks(SqlDialect dialect, const std::optional<std::string>& namespace_,
                                                    std::int64_t from, std::int64_t now) {
  return by_next_run_range(namespace_, [&](const Condition& range) {
    return Select(p::table)
        .columns(p::columns)
        .where(range)
        .where(eq(p::enabled, true))
        .where(ge(p::next_run, from))
        .where(le(p::next_run, now))
        .render(dialect);
  });
}

std::vector<SqlStatement> select_next_periodic_run(SqlDialect dialect, const std::optional<std::string>& namespace_,
                                                   std::int64_t after) {
  return by_next_run_range(namespace_, [&](const Condition& range) {
    return Select(p::table)
        .column(p::next_run)
        .where(range)
        .where(eq(p::enabled, true))
        .where(gt(p::next_run, after))
        .order_by(asc(p::next_run))
        .limit(1)
        .render(dialect);
  });
}

SqlStatement update_periodic_enabled(SqlDialect dialect, const std::string& name,
                                     const std::optional<std::string>& namespace_, bool enabled) {
  return *Update(p::table)
              .set(schema::assign(p::enabled, enabled))
              .where(eq(p::name, name))
              .where(reached_from(namespace_))
              .render(dialect);
}

SqlStatement delete_periodic_task(SqlDialect dialect, const std::string& name,
                                  const std::optional<std::string>& namespace_) {
  return Delete(p::table).where(eq(p::name, name)).where(reached_from(namespace_)).render(dialect);
}

SqlStatement update_periodic_schedule(SqlDialect dialect, const std::string& name,
                                      const std::optional<std::string>& namespace_, std::int64_t expected_next_run,
                                      std::optional<std::int64_t> last_run, std::int64_t next_run) {
  // Two assignments, one of them plain, always render.
  return *Update(p::table)
              .set(schema::assign_nullable(p::last_run, schema::opt(last_run)))
              .set(schema::assign(p::next_run, next_run))
              .where(eq(p::name, name))
              .where(reached_from(namespace_))
              .where(eq(p::next_run, expected_next_run))
              .render(dialect);
}

}  // namespace drovek::sql
