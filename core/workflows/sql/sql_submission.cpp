// A submitted run stored by the SQL workflow store: the run, its jobs and
// its nodes in one write transaction on the queue's pool, the jobs through
// the same insert as every enqueue, so that a run is never seen half made.
#include "core/storage/sql_ops/jobs_store.hpp"
#include "core/workflows/run_jobs.hpp"
#include "core/workflows/sql/node_statements.hpp"
#include "core/workflows/sql/run_statements.hpp"
#include "core/workflows/sql/sql_workflow_store.hpp"

namespace drovek::workflows {

Result<std::vector<std::string>> SqlWorkflowStore::insert_submitted_run(const WorkflowRun& run,
                                                                        std::vector<WorkflowNode> nodes,
                                                                        std::vector<RunJob> jobs) const {
  if (run.parent_run_id) {
    DROVEK_TRY_ASSIGN(const bool outside, check_run_namespace(*run.parent_run_id));
    if (outside) return CoreError::invalid_input("parent workflow run not found: " + *run.parent_run_id);
  }
  DROVEK_TRY_ASSIGN(auto connection, pool_.lease(sql::Use::Writer));
  return sql::run_transaction(*connection, sql::TxKind::Write, [&]() -> Result<std::vector<std::string>> {
    const SqlDialect dialect = connection->dialect();
    // Nothing is read of the run's and the nodes' inserts: a backend may
    // send them with what follows, and a failing one fails the transaction
    // at its commit at the latest.
    DROVEK_TRY(connection->execute_deferred(insert_run_statement(dialect, run, namespace_)));
    // Each job reads whether the jobs it waits for can complete: those of
    // this run are seen inside the transaction.
    DROVEK_TRY_ASSIGN(std::vector<std::string> ids,
                      make_run_jobs(run.id, nodes, std::move(jobs), [&](NewJob job) -> Result<std::string> {
                        DROVEK_TRY_ASSIGN(Job stored, sql_ops::store_job_in(*connection, std::move(job)));
                        return std::move(stored.id);
                      }));
    for (const WorkflowNode& node : nodes) {
      DROVEK_TRY(connection->execute_deferred(insert_node_statement(dialect, node)));
    }
    return ids;
  });
}

}  // namespace drovek::workflows
