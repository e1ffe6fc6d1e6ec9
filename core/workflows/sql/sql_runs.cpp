// The run operations of the SQL workflow store.
#include "core/workflows/sql/rows.hpp"
#include "core/workflows/sql/run_statements.hpp"
#include "core/workflows/sql/sql_workflow_store.hpp"

namespace drovek::workflows {

// When the run names a parent, the parent is checked before the write, on a connection other than
// the one that inserts. In a store without a namespace check_run_namespace answers false at once,
// so there the parent id goes into the insert unchecked.
Status SqlWorkflowStore::insert_run(const WorkflowRun& run) const {
  if (run.parent_run_id) {
    DROVEK_TRY_ASSIGN(const bool outside, check_run_namespace(*run.parent_run_id));
    // A true answer means the parent is not one of this namespace's runs. The message says "not
    // found", so a caller cannot tell a run of another namespace from one that does not exist.
    if (outside) return CoreError::invalid_input("parent workflow run not found: " + *run.parent_run_id);
  }
  DROVEK_TRY(execute(sql::Use::Writer,
                     [&](SqlDialect d) -> Result<SqlStatement> { return insert_run_statement(d, run, namespace_); }));
  return {};
}

// No matching row is a success holding an empty optional, while an error means that the query
// itself failed; callers have to tell the two apart.
Result<std::optional<WorkflowRun>> SqlWorkflowStore::get_run(const std::string& run_id) const {
  DROVEK_TRY_ASSIGN(auto runs,
                    query_all<WorkflowRun>([&](SqlDialect d) { return select_run(d, run_id, namespace_); },
                                           run_from_row));
  if (runs.empty()) return std::optional<WorkflowRun>();
  return std::optional<WorkflowRun>(std::move(runs.front()));
}

// Pages are cut by offset, so rows added or removed between two calls can shift what the next page
// holds. list_runs_after takes a cursor in place of the offset.
Result<std::vector<WorkflowRun>> SqlWorkflowStore::list_runs(const RunFilter& filter, std::int64_t limit,
                                                             std::int64_t offset) const {
  return query_all<WorkflowRun>(
      [&](SqlDialect d) { return select_runs_page(d, filter, limit, offset, namespace_); }, run_from_row);
}

Result<std::vector<WorkflowRun>> SqlWorkflowStore::list_runs_after(const RunFilter& filter, std::int64_t limit,
                                                                   const std::optional<RunCursor>& after) const {
  return query_all<WorkflowRun>(
      [&](SqlDialect d) { return select_runs_after(d, filter, limit, after, namespace_); }, run_from_row);
}

Result<std::vector<WorkflowRun>> SqlWorkflowStore::list_child_runs(const std::string& parent_run_id) const {
  return query_all<WorkflowRun>([&](SqlDialect d) { return select_child_runs(d, parent_run_id, namespace_); },
                                run_from_row);
}

// Shares its statement with change_run_state but passes std::nullopt where that one passes the
// states to leave, so the current state sets no condition here. The changed row count is dropped:
// an update that matches no run still returns success.
Status SqlWorkflowStore::update_run_state(const std::string& run_id, WorkflowRunState state,
                                          const std::optional<std::string>& error,
                                          std::optional<std::int64_t> completed_at) const {
  DROVEK_TRY(execute(sql::Use::Writer, [&](SqlDialect d) {
    return update_run_state_statement(d, run_id, state, error, completed_at, std::nullopt, namespace_);
  }));
  return {};
}

// The states in `leaving` go into the update itself, so the test and the write are one statement
// with no separate read before it. With 1 row changed the result is true, with 0 it is false, and
// false does not say whether the run was missing or in another state. `leaving` is only a view,
// which is enough because execute renders and runs the statement before this returns.
Result<bool> SqlWorkflowStore::change_run_state(const std::string& run_id, std::span<const WorkflowRunState> leaving,
                                                WorkflowRunState state, const std::optional<std::string>& error,
                                                std::optional<std::int64_t> completed_at) const {
  DROVEK_TRY_ASSIGN(const std::int64_t changed, execute(sql::Use::Writer, [&](SqlDialect d) {
                      return update_run_state_statement(d, run_id, state, error, completed_at, leaving, namespace_);
                    }));
  return changed > 0;
}

// As in update_run_state, the row count is ignored, so an id that matches nothing is not reported.
Status SqlWorkflowStore::set_run_completed_at(const std::string& run_id, std::int64_t at) const {
  DROVEK_TRY(execute(sql::Use::Writer,
                     [&](SqlDialect d) { return update_run_completed_at(d, run_id, at, namespace_); }));
  return {};
}

Status SqlWorkflowStore::unwatch_run(const std::string& run_id) const {
  DROVEK_TRY(execute(sql::Use::Writer, [&](SqlDialect d) { return unwatch_run_statement(d, run_id, namespace_); }));
  return {};
}

}  // namespace drovek::workflows
