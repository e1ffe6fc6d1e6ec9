/*
 * Builds the SQL for workflow runs and renders it for the caller's dialect; nothing is executed
 * here. The reads and updates gather their conditions, with the namespace condition added when
 * there is one, so a run that does not match is neither returned nor changed. Both listings start
 * from one filtered select, so paging by offset and by cursor go through the same runs in the same
 * order. The state update and the unwatch statement work on the same `watched` column that the
 * listing filter reads.
 */
#include "core/workflows/sql/run_statements.hpp"

#include <vector>

#include "core/storage/sql_common/builder.hpp"
#include "core/storage/sql_common/keyset.hpp"
#include "core/workflows/sql/tables.hpp"

namespace drovek::workflows {

namespace {

namespace r = schema::workflow_runs;
namespace d = schema::workflow_definitions;
using namespace sql;
using schema::assign;
using schema::assign_nullable;
using schema::opt;

// No namespace gives no condition at all, rather than a match on NULL. With one, a run whose
// namespace is NULL drops out too, because SQL equality with NULL is not true.
std::optional<Condition> in_namespace(const OptionalNamespace& namespace_) {
  if (!namespace_) return std::nullopt;
  return eq(r::namespace_, *namespace_);
}

Param state_text(WorkflowRunState state) { return Param(run_state_display(state)); }

// The runs the filter and the namespace let through, newest first. A name
// filter reaches the definitions; a run whose definition row is missing
// never matches one.
Select filtered_runs(const RunFilter& filter, const OptionalNamespace& namespace_) {
  Select select(r::table);
  select.columns(r::record_columns);
  Composed where;
  // Only a name filter without `watched` brings in the definitions; with `watched` set the name is
  // not applied, and the listing reads the runs table alone.
  if (filter.definition_name && !filter.watched) {
    select.left_join(d::table, eq_column(r::definition_id, d::id));
    where.add(eq(d::name, *filter.definition_name));
  }
  if (filter.state) where.add(eq(r::state, state_text(*filter.state)));
  // A watched run holds 1 and an unwatched one NULL, so equality with 1 is enough.
  if (filter.watched) where.add(eq(r::watched, std::int64_t{1}));
  where.add(in_namespace(namespace_));
  select.where(where);
  // The id settles the order of runs created at the same time. The cursor condition in
  // select_runs_after uses the same two columns and must change together with this order.
  select.order_by(keyset_order(r::created_at, r::id));
  return select;
}

}  // namespace

SqlStatement count_run_in_namespace(SqlDialect dialect, const std::string& run_id, const std::string& namespace_) {
  return Select(r::table).count_all().where(eq(r::id, run_id) && eq(r::namespace_, namespace_)).render(dialect);
}

// The state goes in as its display text, the form run_from_row parses back. `watched` is not among
// the columns written; update_run_state_statement sets it.
SqlStatement insert_run_statement(SqlDialect dialect, const WorkflowRun& run, const OptionalNamespace& namespace_) {
  InsertRow row;
  row.set(r::id, run.id)
      .set(r::definition_id, run.definition_id)
      .set_optional(r::params, opt(run.params))
      .set(r::state, state_text(run.state))
      .set_optional(r::started_at, opt(run.started_at))
      .set_optional(r::completed_at, opt(run.completed_at))
      .set_optional(r::error, opt(run.error))
      .set_optional(r::parent_run_id, opt(run.parent_run_id))
      .set_optional(r::parent_node_name, opt(run.parent_node_name))
      .set(r::created_at, run.created_at)
      .set_optional(r::namespace_, opt(namespace_));
  return Insert(r::table).row(std::move(row)).render(dialect);
}

SqlStatement select_run(SqlDialect dialect, const std::string& run_id, const OptionalNamespace& namespace_) {
  Composed where(eq(r::id, run_id));
  where.add(in_namespace(namespace_));
  return Select(r::table).columns(r::record_columns).where(where).render(dialect);
}

// The offset counts from the newest run at the time of each call. With a limit of 10, a run
// inserted after the first page pushes the tenth run to place eleven, and offset 10 returns it
// again.
SqlStatement select_runs_page(SqlDialect dialect, const RunFilter& filter, std::int64_t limit, std::int64_t offset,
                              const OptionalNamespace& namespace_) {
  return filtered_runs(filter, namespace_).limit(limit).offset(offset).render(dialect);
}

SqlStatement select_runs_after(SqlDialect dialect, const RunFilter& filter, std::int64_t limit,
                               const std::optional<RunCursor>& after, const OptionalNamespace& namespace_) {
  Select select = filtered_runs(filter, namespace_);
  // Both parts of the cursor are needed: by created_at alone, runs sharing the last run's time
  // would be skipped or repeated. Without a cursor the listing starts at the newest run.
  if (after) select.where(keyset_after(r::created_at, r::id, PagePosition{after->created_at, after->id}));
  return select.limit(limit).render(dialect);
}

// No order is asked for, so callers can't rely on one. The namespace is checked on the children,
// not on the parent.
SqlStatement select_child_runs(SqlDialect dialect, const std::string& parent_run_id,
                               const OptionalNamespace& namespace_) {
  Composed where(eq(r::parent_run_id, parent_run_id));
  where.add(in_namespace(namespace_));
  return Select(r::table).columns(r::record_columns).where(where).render(dialect);
}

Result<SqlStatement> update_run_state_statement(SqlDialect dialect, const std::string& run_id, WorkflowRunState state,
                                                const std::optional<std::string>& error,
                                                std::optional<std::int64_t> completed_at,
                                                std::optional<std::span<const WorkflowRunState>> leaving,
                                                const OptionalNamespace& namespace_) {
  Composed where(eq(r::id, run_id));
  where.add(in_namespace(namespace_));
  // Say two callers both move a run from A to B, each leaving only A: once the first has written,
  // the second finds B and changes no row. An empty list is not the same as none, since the state
  // condition is still added.
  if (leaving) {
    std::vector<Param> states;
    for (const WorkflowRunState from : *leaving) states.push_back(state_text(from));
    where.add(in_list(r::state, std::move(states)));
  }
  Update update(r::table);
  update.set(assign(r::state, state_text(state)))
      .set(assign_nullable(r::error, opt(error)))
      .set(assign_optional(r::completed_at, opt(completed_at)));
  // This only sets the flag. A later state that does not join the watch leaves it at 1 until
  // unwatch_run_statement clears it.
  if (joins_watch(state)) update.set(assign(r::watched, std::int64_t{1}));
  return update.where(where).render(dialect);
}

Result<SqlStatement> unwatch_run_statement(SqlDialect dialect, const std::string& run_id,
                                           const OptionalNamespace& namespace_) {
  Composed where(eq(r::id, run_id));
  where.add(in_namespace(namespace_));
  // The empty optional writes NULL, which takes the run out of the `watched` filter.
  return Update(r::table).set(assign_nullable(r::watched, std::optional<Param>())).where(where).render(dialect);
}

// Overwrites the time whatever the run's state, and leaves state and error as they are.
Result<SqlStatement> update_run_completed_at(SqlDialect dialect, const std::string& run_id, std::int64_t at,
                                             const OptionalNamespace& namespace_) {
  Composed where(eq(r::id, run_id));
  where.add(in_namespace(namespace_));
  return Update(r::table).set(assign(r::completed_at, at)).where(where).render(dialect);
}

}  // namespace drovek::workflows
