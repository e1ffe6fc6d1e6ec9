/*
 * Builds the statements that store workflow nodes, read them and move them from status to status;
 * running them is left to the caller. The reads share one select, and the updates all go through
 * one helper that finds the row by run id and node name. Plain setters apply whatever the node's
 * status is. Claims, finishes and gate decisions also put the state they require into the WHERE
 * clause, so check and write are one statement and a caller that comes too late changes no row.
 */
#include "core/workflows/sql/node_statements.hpp"

#include <vector>

#include "core/storage/sql_common/builder.hpp"
#include "core/workflows/sql/tables.hpp"

namespace drovek::workflows {

namespace {

namespace n = schema::workflow_nodes;
using namespace sql;
using schema::assign;
using schema::assign_nullable;
using schema::opt;
using schema::SetList;

// Writes and conditions both take the status text from here, so a guard compares the same spelling
// that was stored.
Param status_text(WorkflowNodeStatus status) { return Param(node_status_text(status)); }

// Both columns are needed: the name alone could match nodes of other runs.
Condition the_node(const std::string& run_id, const std::string& node_name) {
  return eq(n::run_id, run_id) && eq(n::node_name, node_name);
}

Select select_all_columns() {
  Select select(n::table);
  select.columns(n::columns);
  return select;
}

// Without `only_if` the key is the whole condition. With it, a node that exists but fails the
// condition is not updated, which looks the same as a missing node: no row matched.
Result<SqlStatement> update_node(SqlDialect dialect, const std::string& run_id, const std::string& node_name,
                                 SetList set, std::optional<Condition> only_if = std::nullopt) {
  Update update(n::table);
  for (auto& assignment : set) update.set(std::move(assignment));
  Composed where(the_node(run_id, node_name));
  where.add(std::move(only_if));
  return update.where(where).render(dialect);
}

// A node whose status `is_settled` names keeps its outcome.
Condition not_settled() {
  // As the test is part of the UPDATE, the first of two finishers wins; the second finds a settled
  // status and changes nothing.
  return not_in_list(n::status, {status_text(WorkflowNodeStatus::Completed), status_text(WorkflowNodeStatus::Failed),
                                 status_text(WorkflowNodeStatus::Skipped), status_text(WorkflowNodeStatus::CacheHit)});
}

// Success clears any earlier error. Failure writes only status and error, so `at` is not used
// there, and a missing error becomes kFanOutChildFailed: (false, nullopt, 500) sets Failed and
// that text, and 500 goes nowhere.
SetList finish_assignments(bool succeeded, const std::optional<std::string>& error, std::int64_t at) {
  if (succeeded) {
    return {assign(n::status, status_text(WorkflowNodeStatus::Completed)), assign(n::completed_at, at),
            assign_nullable(n::error, std::nullopt)};
  }
  return {assign(n::status, status_text(WorkflowNodeStatus::Failed)),
          assign(n::error, error.value_or(kFanOutChildFailed))};
}

}  // namespace

// The status is taken from the record, not forced to Pending, so a node can be stored already
// settled, for instance as CacheHit with its result hash.
SqlStatement insert_node_statement(SqlDialect dialect, const WorkflowNode& node) {
  InsertRow row(n::columns.size());
  row.set(n::id, node.id)
      .set(n::run_id, node.run_id)
      .set(n::node_name, node.node_name)
      .set_optional(n::job_id, opt(node.job_id))
      .set(n::status, status_text(node.status))
      .set_optional(n::result_hash, opt(node.result_hash))
      .set_optional(n::fan_out_count, opt(node.fan_out_count))
      .set_optional(n::fan_in_data, opt(node.fan_in_data))
      .set_optional(n::started_at, opt(node.started_at))
      .set_optional(n::completed_at, opt(node.completed_at))
      .set_optional(n::error, opt(node.error))
      .set_optional(n::compensation_job_id, opt(node.compensation_job_id))
      .set_optional(n::compensation_started_at, opt(node.compensation_started_at))
      .set_optional(n::compensation_completed_at, opt(node.compensation_completed_at))
      .set_optional(n::compensation_error, opt(node.compensation_error));
  return Insert(n::table).row(std::move(row)).render(dialect);
}

SqlStatement select_node(SqlDialect dialect, const std::string& run_id, const std::string& node_name) {
  return select_all_columns().where(the_node(run_id, node_name)).render(dialect);
}

// No ordering is asked for, so callers must not rely on the order of the rows.
SqlStatement select_nodes(SqlDialect dialect, const std::string& run_id) {
  return select_all_columns().where(eq(n::run_id, run_id)).render(dialect);
}

// The prefix is matched as given: `load` finds `load_1` but also `loader` and `load` itself, so a
// caller that wants only one family of names must include the separator.
SqlStatement select_nodes_with_prefix(SqlDialect dialect, const std::string& run_id, const std::string& prefix) {
  return select_all_columns().where(eq(n::run_id, run_id) && starts_with(n::node_name, prefix)).render(dialect);
}

// Replaces a job id that is already there; claim_node_job_statement is the variant that does not.
Result<SqlStatement> set_node_job_id_statement(SqlDialect dialect, const std::string& run_id,
                                               const std::string& node_name, const std::string& job_id) {
  return update_node(dialect, run_id, node_name, {assign(n::job_id, job_id)});
}

// Running it again overwrites started_at with the later instant.
Result<SqlStatement> set_node_running_statement(SqlDialect dialect, const std::string& run_id,
                                                const std::string& node_name, std::int64_t at) {
  return update_node(dialect, run_id, node_name,
                     {assign(n::status, status_text(WorkflowNodeStatus::Running)), assign(n::started_at, at)});
}

// Leaves started_at alone and does not look at the current status, unlike
// claim_fan_out_parent_statement.
Result<SqlStatement> set_node_fan_out_count_statement(SqlDialect dialect, const std::string& run_id,
                                                      const std::string& node_name, std::int32_t count) {
  return update_node(dialect, run_id, node_name,
                     {assign(n::fan_out_count, count), assign(n::status, status_text(WorkflowNodeStatus::Running))});
}

// Without a result hash the column is set to null, so a hash from an earlier attempt does not
// outlive this completion.
Result<SqlStatement> complete_node_statement(SqlDialect dialect, const std::string& run_id,
                                             const std::string& node_name, std::int64_t at,
                                             const std::optional<std::string>& result_hash) {
  SetList set = finish_assignments(true, std::nullopt, at);
  set.push_back(assign_nullable(n::result_hash, opt(result_hash)));
  return update_node(dialect, run_id, node_name, std::move(set));
}

// The 0 never reaches the row, because the failure branch of finish_assignments does not read the
// instant.
Result<SqlStatement> fail_node_statement(SqlDialect dialect, const std::string& run_id, const std::string& node_name,
                                         const std::string& error) {
  return update_node(dialect, run_id, node_name, finish_assignments(false, error, 0));
}

// Changes the status alone; timestamps, error and result keep their values.
Result<SqlStatement> set_node_status_statement(SqlDialect dialect, const std::string& run_id,
                                               const std::string& node_name, WorkflowNodeStatus status) {
  return update_node(dialect, run_id, node_name, {assign(n::status, status_text(status))});
}

// The compensation job has its own column, so the id of the job that ran the step stays in job_id.
Result<SqlStatement> set_node_compensating_statement(SqlDialect dialect, const std::string& run_id,
                                                     const std::string& node_name, const std::string& job_id,
                                                     std::int64_t at) {
  return update_node(dialect, run_id, node_name,
                     {assign(n::status, status_text(WorkflowNodeStatus::Compensating)),
                      assign(n::compensation_job_id, job_id), assign(n::compensation_started_at, at)});
}

Result<SqlStatement> set_node_compensated_statement(SqlDialect dialect, const std::string& run_id,
                                                    const std::string& node_name, std::int64_t at) {
  return update_node(dialect, run_id, node_name,
                     {assign(n::status, status_text(WorkflowNodeStatus::Compensated)),
                      assign(n::compensation_completed_at, at)});
}

// The error goes to compensation_error, which keeps it apart from the step's own error.
Result<SqlStatement> set_node_compensation_failed_statement(SqlDialect dialect, const std::string& run_id,
                                                            const std::string& node_name, const std::string& error,
                                                            std::int64_t at) {
  return update_node(dialect, run_id, node_name,
                     {assign(n::status, status_text(WorkflowNodeStatus::CompensationFailed)),
                      assign(n::compensation_completed_at, at), assign(n::compensation_error, error)});
}

// Only one caller can expand the node: the first moves it from Pending or Ready to Running and
// records the count, and a second then finds Running and matches no row.
Result<SqlStatement> claim_fan_out_parent_statement(SqlDialect dialect, const std::string& run_id,
                                                    const std::string& node_name, std::int32_t count,
                                                    std::int64_t at) {
  return update_node(
      dialect, run_id, node_name,
      {assign(n::status, status_text(WorkflowNodeStatus::Running)), assign(n::fan_out_count, count),
       assign(n::started_at, at)},
      in_list(n::status, {status_text(WorkflowNodeStatus::Pending), status_text(WorkflowNodeStatus::Ready)}));
}

// Both conditions matter: a node that already has job `a` is not handed to job `b`, and a node
// settled in the meantime, say skipped, gets no job at all.
Result<SqlStatement> claim_node_job_statement(SqlDialect dialect, const std::string& run_id,
                                              const std::string& node_name, const std::string& job_id) {
  return update_node(dialect, run_id, node_name, {assign(n::job_id, job_id)}, not_settled() && is_null(n::job_id));
}

// Does not touch result_hash, and a null error on failure falls back to the default text.
Result<SqlStatement> finish_node_statement(SqlDialect dialect, const std::string& run_id,
                                           const std::string& node_name, bool succeeded,
                                           const std::optional<std::string>& error, std::int64_t at) {
  return update_node(dialect, run_id, node_name, finish_assignments(succeeded, error, at), not_settled());
}

// Only a gate still waiting for approval can be decided, so of an approval and a rejection that
// race, the first stands. `error` matters only for a rejection.
Result<SqlStatement> decide_gate_statement(SqlDialect dialect, const std::string& run_id,
                                           const std::string& node_name, bool approved, const std::string& error,
                                           std::int64_t at) {
  SetList set = finish_assignments(approved, error, at);
  // An approved gate has no result, so its hash is cleared; a rejection leaves the column as it
  // is.
  if (approved) set.push_back(assign_nullable(n::result_hash, std::nullopt));
  return update_node(dialect, run_id, node_name, std::move(set),
                     eq(n::status, status_text(WorkflowNodeStatus::WaitingApproval)));
}

// Guarded like a decision: a gate approved or rejected first keeps that outcome.
Result<SqlStatement> skip_waiting_gate_statement(SqlDialect dialect, const std::string& run_id,
                                                 const std::string& node_name) {
  return update_node(dialect, run_id, node_name, {assign(n::status, status_text(WorkflowNodeStatus::Skipped))},
                     eq(n::status, status_text(WorkflowNodeStatus::WaitingApproval)));
}

// The job id ties the report to the job the node holds now. If the node was given job `b`, a late
// report from job `a` matches no row; nor does any report while job_id is null, since SQL equality
// with null is not true.
Result<SqlStatement> record_node_result_statement(SqlDialect dialect, const std::string& run_id,
                                                  const std::string& node_name, const std::string& job_id,
                                                  bool succeeded, const std::optional<std::string>& result_hash,
                                                  const std::optional<std::string>& error, std::int64_t at) {
  SetList set = finish_assignments(succeeded, error, at);
  // The hash is written only on success; on failure the argument is ignored and the stored value
  // stays.
  if (succeeded) set.push_back(assign_nullable(n::result_hash, opt(result_hash)));
  return update_node(dialect, run_id, node_name, std::move(set), not_settled() && eq(n::job_id, job_id));
}

}  // namespace drovek::workflows
