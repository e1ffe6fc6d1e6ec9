#pragma once
// The workflow store: where the engine keeps definitions, runs and nodes,
// always beside the queue's own data (the same SQLite file, PostgreSQL
// schema or Redis server and key prefix). One interface, one form per
// backend (sql/ for SQLite and PostgreSQL alike, redis/); the engine calls
// nothing else.
//
// A store carries its queue's namespace: runs are written with it, and a
// run of another namespace reads, lists, updates and parents exactly like a
// missing run. The store reads no clock: every instant comes from the
// caller, in ms since the epoch. Each operation is atomic by itself;
// nothing spans two.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/backend.hpp"
#include "core/storage/job.hpp"
#include "core/workflows/records.hpp"

namespace drovek::workflows {

// Runs of one definition name (every version) and/or in one state; with
// `watched`, the watched runs (see update_run_state) in the state, if one
// is given, of any definition.
struct RunFilter {
  std::optional<std::string> definition_name;
  std::optional<WorkflowRunState> state;
  bool watched = false;
};

// A keyset position in the newest-first order of runs: (created_at, id).
struct RunCursor {
  std::int64_t created_at = 0;
  std::string id;
};

// A node's job that completed, with the digest of its result.
struct NodeSuccess {
  std::string node_name;
  std::string job_id;
  std::optional<std::string> result_hash;
};

// A job stored with its run (insert_submitted_run): made from `job`, it
// waits for the jobs of the earlier entries listed in `waits_for` (positions
// in the same list), which take the place of `job.depends_on`, and its id is
// stamped on the run's node `node_name`.
struct RunJob {
  std::string node_name;
  NewJob job;
  std::vector<std::size_t> waits_for;
};

class WorkflowStore {
 public:
  virtual ~WorkflowStore() = default;

  // Applies the pending workflow migrations; the names applied, in order
  // (none on Redis, which has no schema).
  virtual Result<std::vector<std::string>> migrate() const = 0;

  // True when the store has a namespace and the run does not exist in it.
  virtual Result<bool> check_run_namespace(const std::string& run_id) const = 0;

  // Definitions. An insert of an existing id or (name, version) stores
  // nothing and fails.
  virtual Status insert_definition(const WorkflowDefinition& definition) const = 0;
  // The stored definition of (definition.name, definition.version), stored
  // from `definition` when there is none yet: two first submissions at once
  // both get the one stored.
  virtual Result<WorkflowDefinition> get_or_insert_definition(const WorkflowDefinition& definition) const = 0;
  // That version, or the highest one when none is given.
  virtual Result<std::optional<WorkflowDefinition>> get_definition_by_name(
      const std::string& name, std::optional<std::int32_t> version) const = 0;
  virtual Result<std::optional<WorkflowDefinition>> get_definition(const std::string& id) const = 0;

  // Runs. An insert of an existing id fails; a parent outside the namespace
  // fails with InvalidInput "parent workflow run not found: {id}".
  virtual Status insert_run(const WorkflowRun& run) const = 0;
  // A submission: the run, its nodes and the jobs of its steps, all or
  // nothing (one transaction on the SQL stores, one script on Redis), so
  // that no reader ever sees one without the others and a submitter killed
  // at any instant leaves either none or all. The jobs are made in order,
  // each stamped on its node; a job claimable at once is announced as an
  // enqueue announces it. Fails as insert_run and insert_node do (a parent
  // outside the namespace, a node named twice) and with NodeNotFound for a
  // job naming no node of `nodes`, storing nothing. Answers the jobs' ids,
  // in the order given.
  virtual Result<std::vector<std::string>> insert_submitted_run(const WorkflowRun& run,
                                                                std::vector<WorkflowNode> nodes,
                                                                std::vector<RunJob> jobs) const = 0;
  virtual Result<std::optional<WorkflowRun>> get_run(const std::string& run_id) const = 0;
  // Newest first; `limit` runs when that many match.
  virtual Result<std::vector<WorkflowRun>> list_runs(const RunFilter& filter, std::int64_t limit,
                                                     std::int64_t offset) const = 0;
  // Newest first by (created_at, id), strictly after `after`.
  virtual Result<std::vector<WorkflowRun>> list_runs_after(const RunFilter& filter, std::int64_t limit,
                                                           const std::optional<RunCursor>& after) const = 0;
  virtual Result<std::vector<WorkflowRun>> list_child_runs(const std::string& parent_run_id) const = 0;
  // Writes state and error (absent clears it) and, when given, completed_at
  // in the same write, so that no reader sees a final run without its end;
  // a missing run is no error. A run that becomes failed or cancelled is
  // watched from the same write on: what it left (steps to undo, steps
  // still running) is found among the few watched runs, never by reading
  // every finished one, until unwatch_run.
  virtual Status update_run_state(const std::string& run_id, WorkflowRunState state,
                                  const std::optional<std::string>& error,
                                  std::optional<std::int64_t> completed_at) const = 0;
  // As update_run_state, only while the run is in one of `leaving`: whether
  // it moved. Of callers racing from one state, one moves the run.
  virtual Result<bool> change_run_state(const std::string& run_id, std::span<const WorkflowRunState> leaving,
                                        WorkflowRunState state, const std::optional<std::string>& error,
                                        std::optional<std::int64_t> completed_at) const = 0;
  virtual Status set_run_completed_at(const std::string& run_id, std::int64_t at) const = 0;
  // The run leaves the watched runs; a run not watched, or missing, is no error.
  virtual Status unwatch_run(const std::string& run_id) const = 0;

  // Nodes. An insert of an existing (run, name) stores nothing and fails; a
  // run outside the namespace fails with "workflow run not found: {id}".
  virtual Status insert_node(const WorkflowNode& node) const = 0;
  // All or none.
  virtual Status insert_fan_out_nodes(const std::vector<WorkflowNode>& nodes) const = 0;
  virtual Result<std::optional<WorkflowNode>> get_node(const std::string& run_id,
                                                       const std::string& node_name) const = 0;
  virtual Result<std::vector<WorkflowNode>> list_nodes(const std::string& run_id) const = 0;
  // The run's nodes whose name starts with `prefix`, byte for byte.
  virtual Result<std::vector<WorkflowNode>> list_fan_out_children(const std::string& run_id,
                                                                  const std::string& prefix) const = 0;

  // Node updates: a node that does not exist (or whose run is outside the
  // namespace) fails with "node '{name}' not found in workflow run {run}".
  virtual Status set_node_job_id(const std::string& run_id, const std::string& node_name,
                                 const std::string& job_id) const = 0;
  // (node name, job id) pairs of one run, stamped together (one transaction
  // on the SQL stores, one script on Redis): none when a node is missing.
  virtual Status set_node_job_ids(const std::string& run_id,
                                  const std::vector<std::pair<std::string, std::string>>& stamps) const = 0;
  // Stamps `job_id` on a node that has no job and is not completed, failed,
  // skipped or cache_hit: whether it did. Of callers racing to give a node
  // its job, one stamps it.
  virtual Result<bool> claim_node_job(const std::string& run_id, const std::string& node_name,
                                      const std::string& job_id) const = 0;
  virtual Status set_node_running(const std::string& run_id, const std::string& node_name, std::int64_t at) const = 0;
  virtual Status set_node_fan_out_count(const std::string& run_id, const std::string& node_name,
                                        std::int32_t count) const = 0;
  // A fan-out parent that is pending or ready becomes running with `count`
  // children and started at `at`: whether it did. Of two expansions one
  // claims the parent.
  virtual Result<bool> claim_fan_out_parent(const std::string& run_id, const std::string& node_name,
                                            std::int32_t count, std::int64_t at) const = 0;
  // Completed at `at` with the error cleared, or failed with `error`
  // ("fan-out child failed" when absent) and completed_at untouched; only
  // when not completed, failed, skipped or cache_hit yet: whether it
  // changed.
  virtual Result<bool> finish_node_if_not_terminal(const std::string& run_id, const std::string& node_name,
                                                   bool succeeded, const std::optional<std::string>& error,
                                                   std::int64_t at) const = 0;
  // The outcome of the node's own job: as finish_node_if_not_terminal, and
  // only while the node's job is `job_id`; a success stores `result_hash`
  // (absent clears it). Whether it changed.
  virtual Result<bool> record_node_result(const std::string& run_id, const std::string& node_name,
                                          const std::string& job_id, bool succeeded,
                                          const std::optional<std::string>& result_hash,
                                          const std::optional<std::string>& error, std::int64_t at) const = 0;
  // The successes of several nodes of one run, each taken as
  // `record_node_result` takes it, together: one transaction on the SQL
  // stores, one script on Redis. Answers, entry by entry, whether the node
  // took it.
  virtual Result<std::vector<bool>> record_node_successes(const std::string& run_id,
                                                          const std::vector<NodeSuccess>& successes,
                                                          std::int64_t at) const = 0;
  // The decision on a gate, taken only while it waits for one (status
  // waiting_approval): approved, it is completed at `at` with its error and
  // result hash cleared; rejected, it is failed with `error`. Whether it was
  // taken: of decisions racing on one gate, one is.
  virtual Result<bool> decide_gate(const std::string& run_id, const std::string& node_name, bool approved,
                                   const std::string& error, std::int64_t at) const = 0;
  // A gate skipped (its run failed around it), only while it waits for a
  // decision: of a skip and a decision racing on one gate, one is taken.
  // Whether it was.
  virtual Result<bool> skip_waiting_gate(const std::string& run_id, const std::string& node_name) const = 0;
  // Status completed, completed at `at`, `result_hash` (absent clears it),
  // error cleared.
  virtual Status complete_node(const std::string& run_id, const std::string& node_name, std::int64_t at,
                               const std::optional<std::string>& result_hash) const = 0;
  virtual Status fail_node(const std::string& run_id, const std::string& node_name,
                           const std::string& error) const = 0;
  virtual Status set_node_status(const std::string& run_id, const std::string& node_name,
                                 WorkflowNodeStatus status) const = 0;
  virtual Status set_node_compensating(const std::string& run_id, const std::string& node_name,
                                       const std::string& compensation_job_id, std::int64_t at) const = 0;
  virtual Status set_node_compensated(const std::string& run_id, const std::string& node_name,
                                      std::int64_t at) const = 0;
  virtual Status set_node_compensation_failed(const std::string& run_id, const std::string& node_name,
                                              const std::string& error, std::int64_t at) const = 0;
};

// The workflow store of the queue whose store is `backend`, applying the
// pending workflow migrations first when `migrate` (SQL only).
Result<std::shared_ptr<const WorkflowStore>> open_workflow_store(const StorageBackend& backend,
                                                                 std::optional<std::string> namespace_,
                                                                 bool migrate);

}  // namespace drovek::workflows
