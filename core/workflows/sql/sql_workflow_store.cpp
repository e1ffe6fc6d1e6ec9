/*
 * Runs the statements of the SQL workflow store on leased connections and guards node updates by
 * namespace. A caller hands over a function that renders its statement, since the dialect is known
 * only once a connection is leased. Node updates first pass through check_run_namespace, then
 * execute, and the changed row count decides their result.
 */
#include "core/workflows/sql/sql_workflow_store.hpp"

#include "core/workflows/sql/run_statements.hpp"

namespace drovek::workflows {

// The lease is held by `connection` until the return, so rendering and running use the same
// connection. A failed lease or render returns its error before anything is sent.
Result<std::int64_t> SqlWorkflowStore::execute(sql::Use use, const Render& render) const {
  DROVEK_TRY_ASSIGN(auto connection, pool_.lease(use));
  DROVEK_TRY_ASSIGN(SqlStatement statement, render(connection->dialect()));
  return connection->execute(statement);
}

// True means the run is outside the namespace, not inside it. A store without a namespace answers
// false without a query.
Result<bool> SqlWorkflowStore::check_run_namespace(const std::string& run_id) const {
  if (!namespace_) return false;
  DROVEK_TRY_ASSIGN(auto connection, pool_.lease(sql::Use::Any));
  DROVEK_TRY_ASSIGN(auto count,
                    connection->query_one<std::int64_t>(
                        count_run_in_namespace(connection->dialect(), run_id, *namespace_),
                        [](const sql::Row& row) { return row.int64(0); }));
  // A count of 0 gives true, so a run that does not exist also counts as outside; a count of 1
  // gives false.
  return count.value_or(0) == 0;
}

// A run outside the namespace leaves `changed` at 0 and skips the write, so it ends in the same
// NodeNotFound as a node that does not exist.
Status SqlWorkflowStore::update_node(const std::string& run_id, const std::string& node_name,
                                     const Render& render) const {
  DROVEK_TRY_ASSIGN(const bool outside, check_run_namespace(run_id));
  std::int64_t changed = 0;
  if (!outside) {
    DROVEK_TRY_ASSIGN(changed, execute(sql::Use::Writer, render));
  }
  if (changed == 0) return workflow_error_to_core(NodeNotFound{run_id, node_name});
  return {};
}

// Unlike update_node, a run outside the namespace or an update that matched nothing is a plain
// false here, not an error.
Result<bool> SqlWorkflowStore::change_node(const std::string& run_id, const Render& render) const {
  DROVEK_TRY_ASSIGN(const bool outside, check_run_namespace(run_id));
  if (outside) return false;
  DROVEK_TRY_ASSIGN(const std::int64_t changed, execute(sql::Use::Writer, render));
  return changed > 0;
}

}  // namespace drovek::workflows
