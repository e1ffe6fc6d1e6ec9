#pragma once
// The workflow store written once for SQLite and PostgreSQL: every operation
// but migrate() runs on the queue's own pool through the shared connection
// interface, each statement rendered for the lent connection's dialect. The
// two backends' stores derive from it and add only their migration runner.
//
// With a namespace, an operation on a run's nodes first asks, on a
// connection of its own, whether the run is one of the namespace's; a run's
// namespace is written once, with the run, so the answer stays true for the
// statement that follows.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/storage/sql/pool.hpp"
#include "core/workflows/store.hpp"

namespace drovek::workflows {

class SqlWorkflowStore : public WorkflowStore {
 public:
  Result<bool> check_run_namespace(const std::string& run_id) const override;

  Status insert_definition(const WorkflowDefinition& definition) const override;
  Result<WorkflowDefinition> get_or_insert_definition(const WorkflowDefinition& definition) const override;
  Result<std::optional<WorkflowDefinition>> get_definition_by_name(const std::string& name,
                                                                   std::optional<std::int32_t> version) const override;
  Result<std::optional<WorkflowDefinition>> get_definition(const std::string& id) const override;

  Status insert_run(const WorkflowRun& run) const override;
  Result<std::vector<std::string>> insert_submitted_run(const WorkflowRun& run, std::vector<WorkflowNode> nodes,
                                                        std::vector<RunJob> jobs) const override;
  Result<std::optional<WorkflowRun>> get_run(const std::string& run_id) const override;
  Result<std::vector<WorkflowRun>> list_runs(const RunFilter& filter, std::int64_t limit,
                                             std::int64_t offset) const override;
  Result<std::vector<WorkflowRun>> list_runs_after(const RunFilter& filter, std::int64_t limit,
                                                   const std::optional<RunCursor>& after) const override;
  Result<std::vector<WorkflowRun>> list_child_runs(const std::string& parent_run_id) const override;
  Status update_run_state(const std::string& run_id, WorkflowRunState state, const std::optional<std::string>& error,
                          std::optional<std::int64_t> completed_at) const override;
  Result<bool> change_run_state(const std::string& run_id, std::span<const WorkflowRunState> leaving,
                                WorkflowRunState state, const std::optional<std::string>& error,
                                std::optional<std::int64_t> completed_at) const override;
  Status set_run_completed_at(const std::string& run_id, std::int64_t at) const override;
  Status unwatch_run(const std::string& run_id) const override;

  Status insert_node(const WorkflowNode& node) const override;
  Status insert_fan_out_nodes(const std::vector<WorkflowNode>& nodes) const override;
  Result<std::optional<WorkflowNode>> get_node(const std::string& run_id,
                                               const std::string& node_name) const override;
  Result<std::vector<WorkflowNode>> list_nodes(const std::string& run_id) const override;
  Result<std::vector<WorkflowNode>> list_fan_out_children(const std::string& run_id,
                                                          const std::string& prefix) const override;
  Status set_node_job_id(const std::string& run_id, const std::string& node_name,
                         const std::string& job_id) const override;
  Status set_node_job_ids(const std::string& run_id,
                          const std::vector<std::pair<std::string, std::string>>& stamps) const override;
  Result<bool> claim_node_job(const std::string& run_id, const std::string& node_name,
                              const std::string& job_id) const override;
  Status set_node_running(const std::string& run_id, const std::string& node_name, std::int64_t at) const override;
  Status set_node_fan_out_count(const std::string& run_id, const std::string& node_name,
                                std::int32_t count) const override;
  Result<bool> claim_fan_out_parent(const std::string& run_id, const std::string& node_name, std::int32_t count,
                                    std::int64_t at) const override;
  Result<bool> finish_node_if_not_terminal(const std::string& run_id, const std::string& node_name, bool succeeded,
                                           const std::optional<std::string>& error, std::int64_t at) const override;
  Result<bool> record_node_result(const std::string& run_id, const std::string& node_name, const std::string& job_id,
                                  bool succeeded, const std::optional<std::string>& result_hash,
                                  const std::optional<std::string>& error, std::int64_t at) const override;
  Result<std::vector<bool>> record_node_successes(const std::string& run_id, const std::vector<NodeSuccess>& successes,
                                                  std::int64_t at) const override;
  Result<bool> decide_gate(const std::string& run_id, const std::string& node_name, bool approved,
                           const std::string& error, std::int64_t at) const override;
  Result<bool> skip_waiting_gate(const std::string& run_id, const std::string& node_name) const override;
  Status complete_node(const std::string& run_id, const std::string& node_name, std::int64_t at,
                       const std::optional<std::string>& result_hash) const override;
  Status fail_node(const std::string& run_id, const std::string& node_name, const std::string& error) const override;
  Status set_node_status(const std::string& run_id, const std::string& node_name,
                         WorkflowNodeStatus status) const override;
  Status set_node_compensating(const std::string& run_id, const std::string& node_name,
                               const std::string& compensation_job_id, std::int64_t at) const override;
  Status set_node_compensated(const std::string& run_id, const std::string& node_name,
                              std::int64_t at) const override;
  Status set_node_compensation_failed(const std::string& run_id, const std::string& node_name,
                                      const std::string& error, std::int64_t at) const override;

 protected:
  // `pool` must outlive the store: the derived store holds its backend.
  SqlWorkflowStore(sql::ConnectionPool& pool, std::optional<std::string> namespace_)
      : pool_(pool), namespace_(std::move(namespace_)) {}

 private:
  using Render = std::function<Result<SqlStatement>(SqlDialect)>;

  // One statement on a connection of its own; the rows it changed.
  Result<std::int64_t> execute(sql::Use use, const Render& render) const;
  // Every row of one statement, each converted.
  template <class T, class Convert>
  Result<std::vector<T>> query_all(const std::function<SqlStatement(SqlDialect)>& render, Convert&& convert) const;
  Result<std::optional<WorkflowDefinition>> read_definition(
      const std::function<SqlStatement(SqlDialect)>& render) const;
  // A setter of one node: NodeNotFound when no node of a run in the
  // namespace changed.
  Status update_node(const std::string& run_id, const std::string& node_name, const Render& render) const;
  // A conditional update of one node: whether it changed.
  Result<bool> change_node(const std::string& run_id, const Render& render) const;

  sql::ConnectionPool& pool_;
  std::optional<std::string> namespace_;
};

template <class T, class Convert>
Result<std::vector<T>> SqlWorkflowStore::query_all(const std::function<SqlStatement(SqlDialect)>& render,
                                                   Convert&& convert) const {
  DROVEK_TRY_ASSIGN(auto connection, pool_.lease(sql::Use::Any));
  return connection->template query_all<T>(render(connection->dialect()), std::forward<Convert>(convert));
}

}  // namespace drovek::workflows
