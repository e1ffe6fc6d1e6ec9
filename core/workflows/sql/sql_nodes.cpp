// The node operations of the SQL workflow store.
#include <set>

#include "core/workflows/sql/node_statements.hpp"
#include "core/workflows/sql/rows.hpp"
#include "core/workflows/sql/sql_workflow_store.hpp"

namespace drovek::workflows {

// The insert itself carries no namespace, so the run is checked first. A run outside the store's
// namespace is reported as not found, which doesn't reveal that it exists.
Status SqlWorkflowStore::insert_node(const WorkflowNode& node) const {
  DROVEK_TRY_ASSIGN(const bool outside, check_run_namespace(node.run_id));
  if (outside) return workflow_error_to_core(RunNotFound{node.run_id});
  DROVEK_TRY(
      execute(sql::Use::Writer, [&](SqlDialect d) -> Result<SqlStatement> { return insert_node_statement(d, node); }));
  return {};
}

// Inserts the nodes in one transaction, so a fan-out is stored whole or not at all. The runs are
// checked before the writer is leased, and one run outside the namespace refuses the whole list.
Status SqlWorkflowStore::insert_fan_out_nodes(const std::vector<WorkflowNode>& nodes) const {
  std::set<std::string> checked;
  for (const WorkflowNode& node : nodes) {
    // Each run is checked once: 100 children of the same run cost one check, not 100.
    if (!checked.insert(node.run_id).second) continue;
    DROVEK_TRY_ASSIGN(const bool outside, check_run_namespace(node.run_id));
    if (outside) return workflow_error_to_core(RunNotFound{node.run_id});
  }
  DROVEK_TRY_ASSIGN(auto connection, pool_.lease(sql::Use::Writer));
  // Nothing is read of each insert, so a backend may send them together: a
  // failing one fails the transaction at the latest at its commit.
  return sql::run_transaction(*connection, sql::TxKind::Write, [&]() -> Status {
    for (const WorkflowNode& node : nodes) {
      DROVEK_TRY(connection->execute_deferred(insert_node_statement(connection->dialect(), node)));
    }
    return {};
  });
}

// A run outside the namespace reads as a missing node, not as an error, so an empty result does
// not tell the two apart.
Result<std::optional<WorkflowNode>> SqlWorkflowStore::get_node(const std::string& run_id,
                                                               const std::string& node_name) const {
  DROVEK_TRY_ASSIGN(const bool outside, check_run_namespace(run_id));
  if (outside) return std::optional<WorkflowNode>();
  DROVEK_TRY_ASSIGN(auto nodes, query_all<WorkflowNode>(
                                    [&](SqlDialect d) { return select_node(d, run_id, node_name); }, node_from_row));
  if (nodes.empty()) return std::optional<WorkflowNode>();
  return std::optional<WorkflowNode>(std::move(nodes.front()));
}

// An empty list may mean a run without nodes or a run outside the namespace.
Result<std::vector<WorkflowNode>> SqlWorkflowStore::list_nodes(const std::string& run_id) const {
  DROVEK_TRY_ASSIGN(const bool outside, check_run_namespace(run_id));
  if (outside) return std::vector<WorkflowNode>();
  return query_all<WorkflowNode>([&](SqlDialect d) { return select_nodes(d, run_id); }, node_from_row);
}

// The prefix is compared as plain text with no notion of where a name ends: "step1" brings back
// "step10" as well as "step1[0]". Callers should pass a prefix that includes their separator.
Result<std::vector<WorkflowNode>> SqlWorkflowStore::list_fan_out_children(const std::string& run_id,
                                                                          const std::string& prefix) const {
  DROVEK_TRY_ASSIGN(const bool outside, check_run_namespace(run_id));
  if (outside) return std::vector<WorkflowNode>();
  return query_all<WorkflowNode>([&](SqlDialect d) { return select_nodes_with_prefix(d, run_id, prefix); },
                                 node_from_row);
}

Status SqlWorkflowStore::set_node_job_id(const std::string& run_id, const std::string& node_name,
                                         const std::string& job_id) const {
  return update_node(run_id, node_name,
                     [&](SqlDialect d) { return set_node_job_id_statement(d, run_id, node_name, job_id); });
}

// Stamps all the nodes in one transaction. If the second of three nodes is missing, the call fails
// there: the first stamp does not stay and the third is never tried.
Status SqlWorkflowStore::set_node_job_ids(const std::string& run_id,
                                          const std::vector<std::pair<std::string, std::string>>& stamps) const {
  DROVEK_TRY_ASSIGN(const bool outside, check_run_namespace(run_id));
  // An empty list has no first node to name in the error, so it passes on and succeeds with
  // nothing to do, as it would for a run inside the namespace.
  if (outside && !stamps.empty()) return workflow_error_to_core(NodeNotFound{run_id, stamps.front().first});
  DROVEK_TRY_ASSIGN(auto connection, pool_.lease(sql::Use::Writer));
  return sql::run_transaction(*connection, sql::TxKind::Write, [&]() -> Status {
    for (const auto& [node_name, job_id] : stamps) {
      DROVEK_TRY_ASSIGN(const SqlStatement statement,
                        set_node_job_id_statement(connection->dialect(), run_id, node_name, job_id));
      DROVEK_TRY_ASSIGN(const std::int64_t changed, connection->execute(statement));
      // The setter's WHERE has no condition on status, so zero changed rows means the node is not
      // there.
      if (changed == 0) return workflow_error_to_core(NodeNotFound{run_id, node_name});
    }
    return {};
  });
}

// True goes to the caller whose job id was stored. False does not say why: the node may be
// missing, already have a job or be settled. set_node_job_id, by contrast, replaces an id that is
// already there.
Result<bool> SqlWorkflowStore::claim_node_job(const std::string& run_id, const std::string& node_name,
                                              const std::string& job_id) const {
  return change_node(run_id, [&](SqlDialect d) { return claim_node_job_statement(d, run_id, node_name, job_id); });
}

// The present status is not looked at, so this would also set a settled node back to running.
// Where callers may race, claim_fan_out_parent is the conditional form.
Status SqlWorkflowStore::set_node_running(const std::string& run_id, const std::string& node_name,
                                          std::int64_t at) const {
  return update_node(run_id, node_name,
                     [&](SqlDialect d) { return set_node_running_statement(d, run_id, node_name, at); });
}

Status SqlWorkflowStore::set_node_fan_out_count(const std::string& run_id, const std::string& node_name,
                                                std::int32_t count) const {
  return update_node(run_id, node_name,
                     [&](SqlDialect d) { return set_node_fan_out_count_statement(d, run_id, node_name, count); });
}

// Decides who expands a fan-out. Of two callers finding the node ready, the first turns it to
// running and gets true; the second no longer finds it pending or ready, gets false and must not
// insert the children again.
Result<bool> SqlWorkflowStore::claim_fan_out_parent(const std::string& run_id, const std::string& node_name,
                                                    std::int32_t count, std::int64_t at) const {
  return change_node(run_id,
                     [&](SqlDialect d) { return claim_fan_out_parent_statement(d, run_id, node_name, count, at); });
}

// The first finish stands. A failure that arrives after the node has completed changes nothing and
// returns false, so only the caller that gets true should act on the node's end.
Result<bool> SqlWorkflowStore::finish_node_if_not_terminal(const std::string& run_id, const std::string& node_name,
                                                           bool succeeded, const std::optional<std::string>& error,
                                                           std::int64_t at) const {
  return change_node(
      run_id, [&](SqlDialect d) { return finish_node_statement(d, run_id, node_name, succeeded, error, at); });
}

// The job id guards against late results. If a node was stamped with job a and then with job b,
// the result of a no longer matches and returns false, leaving the node open for b.
Result<bool> SqlWorkflowStore::record_node_result(const std::string& run_id, const std::string& node_name,
                                                  const std::string& job_id, bool succeeded,
                                                  const std::optional<std::string>& result_hash,
                                                  const std::optional<std::string>& error, std::int64_t at) const {
  return change_node(run_id, [&](SqlDialect d) {
    return record_node_result_statement(d, run_id, node_name, job_id, succeeded, result_hash, error, at);
  });
}

// Records a batch in one transaction and answers for each success in the order given. If the
// second of three nodes is already settled, the answer is true, false, true, and the other two are
// still stored.
Result<std::vector<bool>> SqlWorkflowStore::record_node_successes(const std::string& run_id,
                                                                   const std::vector<NodeSuccess>& successes,
                                                                   std::int64_t at) const {
  DROVEK_TRY_ASSIGN(const bool outside, check_run_namespace(run_id));
  // One false for each success, so callers can match answers to successes by index here too.
  if (outside) return std::vector<bool>(successes.size(), false);
  DROVEK_TRY_ASSIGN(auto connection, pool_.lease(sql::Use::Writer));
  std::vector<bool> taken;
  DROVEK_TRY(sql::run_transaction(*connection, sql::TxKind::Write, [&]() -> Status {
    // Should the body be run again, this keeps the answers of the first run from staying in front
    // of the new ones.
    taken.clear();
    for (const NodeSuccess& success : successes) {
      DROVEK_TRY_ASSIGN(const SqlStatement statement,
                        record_node_result_statement(connection->dialect(), run_id, success.node_name, success.job_id,
                                                     true, success.result_hash, std::nullopt, at));
      DROVEK_TRY_ASSIGN(const std::int64_t changed, connection->execute(statement));
      // Zero changed rows is an answer here and not an error, unlike in set_node_job_ids: a node
      // that is already settled must not undo the rest of the batch.
      taken.push_back(changed > 0);
    }
    return {};
  }));
  // Reached only when the transaction has succeeded, so no answer is given for writes that did not
  // last.
  return taken;
}

// Approval, rejection and skip_waiting_gate all need the node to be waiting for approval, so the
// first of them to write decides and the others get false. `error` matters only for a rejection.
Result<bool> SqlWorkflowStore::decide_gate(const std::string& run_id, const std::string& node_name, bool approved,
                                           const std::string& error, std::int64_t at) const {
  return change_node(run_id,
                     [&](SqlDialect d) { return decide_gate_statement(d, run_id, node_name, approved, error, at); });
}

Result<bool> SqlWorkflowStore::skip_waiting_gate(const std::string& run_id, const std::string& node_name) const {
  return change_node(run_id, [&](SqlDialect d) { return skip_waiting_gate_statement(d, run_id, node_name); });
}

// Completes the node even if it is already settled, for callers that know they own the outcome.
// Where another finish may come first, finish_node_if_not_terminal keeps the earlier one.
Status SqlWorkflowStore::complete_node(const std::string& run_id, const std::string& node_name, std::int64_t at,
                                       const std::optional<std::string>& result_hash) const {
  return update_node(run_id, node_name,
                     [&](SqlDialect d) { return complete_node_statement(d, run_id, node_name, at, result_hash); });
}

// Takes no time, so unlike set_node_compensation_failed it has no end time to pass on.
Status SqlWorkflowStore::fail_node(const std::string& run_id, const std::string& node_name,
                                   const std::string& error) const {
  return update_node(run_id, node_name,
                     [&](SqlDialect d) { return fail_node_statement(d, run_id, node_name, error); });
}

Status SqlWorkflowStore::set_node_status(const std::string& run_id, const std::string& node_name,
                                         WorkflowNodeStatus status) const {
  return update_node(run_id, node_name,
                     [&](SqlDialect d) { return set_node_status_statement(d, run_id, node_name, status); });
}

// The compensation's job id, times and error have fields of their own in the node record, apart
// from those of the node's first job. None of the three compensation setters checks the status
// before it, so the caller must keep the order: this one first, then compensated or failed.
Status SqlWorkflowStore::set_node_compensating(const std::string& run_id, const std::string& node_name,
                                               const std::string& compensation_job_id, std::int64_t at) const {
  return update_node(run_id, node_name, [&](SqlDialect d) {
    return set_node_compensating_statement(d, run_id, node_name, compensation_job_id, at);
  });
}

Status SqlWorkflowStore::set_node_compensated(const std::string& run_id, const std::string& node_name,
                                              std::int64_t at) const {
  return update_node(run_id, node_name,
                     [&](SqlDialect d) { return set_node_compensated_statement(d, run_id, node_name, at); });
}

Status SqlWorkflowStore::set_node_compensation_failed(const std::string& run_id, const std::string& node_name,
                                                      const std::string& error, std::int64_t at) const {
  return update_node(run_id, node_name, [&](SqlDialect d) {
    return set_node_compensation_failed_statement(d, run_id, node_name, error, at);
  });
}

}  // namespace drovek::workflows
