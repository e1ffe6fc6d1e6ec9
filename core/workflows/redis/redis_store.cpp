/*
 * Carries out the workflow store's calls on Redis by handing them, with one stored Scope, to the
 * functions of redis_wf. Definitions, runs and reads pass straight through; the work done here is
 * to turn a node's transition into the fields to set, the fields to clear and the guard the node
 * must meet. Transitions that must find their node go through update_node, which fails on a
 * missing one; conditional ones go through change_node or change_nodes and answer false when the
 * node is missing or the guard refuses it. Guard and writes run in one script on the server, so no
 * method here reads a node before changing it.
 */
#include "core/workflows/redis/redis_store.hpp"

#include <utility>

#include "core/workflows/redis/client.hpp"
#include "core/workflows/redis/definitions.hpp"
#include "core/workflows/redis/node_reads.hpp"
#include "core/workflows/redis/node_writes.hpp"
#include "core/workflows/redis/run_listings.hpp"
#include "core/workflows/redis/runs.hpp"
#include "core/workflows/redis/submission.hpp"

namespace drovek::workflows {

namespace {

using namespace redis_wf;


// Stored when a failing finish brings no error text. An empty text that was given is kept as it
// is.
constexpr const char* kFanOutChildFailed = "fan-out child failed";

std::string decimal(std::int64_t value) { return std::to_string(value); }

// The writes of a finish: completed (error cleared) or failed with the
// error given, or the fan-out child's default.
NodeChange finish_change(bool succeeded, const std::optional<std::string>& error, std::int64_t at) {
  // The guard keeps the first result: once a node is settled, a later finish is refused and writes
  // nothing. decide_gate puts its own guard in place of this one.
  NodeChange change{NodeGuard::Unsettled, std::nullopt, {}, {}};
  if (succeeded) {
    change.set = {{"status", "completed"}, {"completed_at", decimal(at)}};
    // Without this a node that had stored an error earlier would read as completed and still carry
    // it.
    change.clear = {"error"};
  } else {
    // A failure writes no time, so `at` has no effect on this branch.
    change.set = {{"status", "failed"}, {"error", error.value_or(kFanOutChildFailed)}};
  }
  return change;
}

// Several methods share their name with a function of redis_wf, and those calls must stay
// qualified: an unqualified name would find the member first. insert_nodes, change_node,
// change_nodes and update_node have no member of that name and are called plainly.
class RedisWorkflowStore final : public WorkflowStore {
 public:
  explicit RedisWorkflowStore(Scope scope) : scope_(std::move(scope)) {}

  // Hashes and sets need no schema, so there is no migration to apply or to name.
  Result<std::vector<std::string>> migrate() const override { return std::vector<std::string>(); }

  Result<bool> check_run_namespace(const std::string& run_id) const override {
    return redis_wf::check_run_namespace(scope_, run_id);
  }

  Status insert_definition(const WorkflowDefinition& definition) const override {
    return redis_wf::insert_definition(scope_, definition);
  }
  Result<WorkflowDefinition> get_or_insert_definition(const WorkflowDefinition& definition) const override {
    return redis_wf::get_or_insert_definition(scope_, definition);
  }
  Result<std::optional<WorkflowDefinition>> get_definition_by_name(
      const std::string& name, std::optional<std::int32_t> version) const override {
    return redis_wf::get_definition_by_name(scope_, name, version);
  }
  Result<std::optional<WorkflowDefinition>> get_definition(const std::string& id) const override {
    return redis_wf::get_definition(scope_, id);
  }

  Status insert_run(const WorkflowRun& run) const override { return redis_wf::insert_run(scope_, run); }
  Result<std::vector<std::string>> insert_submitted_run(const WorkflowRun& run, std::vector<WorkflowNode> nodes,
                                                        std::vector<RunJob> jobs) const override {
    return redis_wf::insert_submitted_run(scope_, run, std::move(nodes), std::move(jobs));
  }
  Result<std::optional<WorkflowRun>> get_run(const std::string& run_id) const override {
    return redis_wf::get_run(scope_, run_id);
  }
  Result<std::vector<WorkflowRun>> list_runs(const RunFilter& filter, std::int64_t limit,
                                             std::int64_t offset) const override {
    return redis_wf::list_runs(scope_, filter, limit, offset);
  }
  Result<std::vector<WorkflowRun>> list_runs_after(const RunFilter& filter, std::int64_t limit,
                                                   const std::optional<RunCursor>& after) const override {
    return redis_wf::list_runs_after(scope_, filter, limit, after);
  }
  Result<std::vector<WorkflowRun>> list_child_runs(const std::string& parent_run_id) const override {
    return redis_wf::list_child_runs(scope_, parent_run_id);
  }
  Status update_run_state(const std::string& run_id, WorkflowRunState state, const std::optional<std::string>& error,
                          std::optional<std::int64_t> completed_at) const override {
    // No states to leave are named, and the answer is dropped: the caller learns of an error, but
    // not whether the run changed.
    DROVEK_TRY(redis_wf::change_run_state(scope_, run_id, std::nullopt, state, error, completed_at));
    return {};
  }
  Result<bool> change_run_state(const std::string& run_id, std::span<const WorkflowRunState> leaving,
                                WorkflowRunState state, const std::optional<std::string>& error,
                                std::optional<std::int64_t> completed_at) const override {
    // An empty `leaving` arrives as a span that is present, which is not the same as the nullopt
    // update_run_state passes.
    return redis_wf::change_run_state(scope_, run_id, leaving, state, error, completed_at);
  }
  Status set_run_completed_at(const std::string& run_id, std::int64_t at) const override {
    return redis_wf::set_run_completed_at(scope_, run_id, at);
  }
  Status unwatch_run(const std::string& run_id) const override { return redis_wf::unwatch_run(scope_, run_id); }

  Status insert_node(const WorkflowNode& node) const override { return insert_nodes(scope_, {node}); }
  Status insert_fan_out_nodes(const std::vector<WorkflowNode>& nodes) const override {
    // An empty list succeeds without connecting. For nodes a, b, a of one run the script answers
    // {0, 3}, the third being a repeat, and nothing is stored, not even b.
    return insert_nodes(scope_, nodes);
  }
  Result<std::optional<WorkflowNode>> get_node(const std::string& run_id,
                                               const std::string& node_name) const override {
    return redis_wf::get_node(scope_, run_id, node_name);
  }
  Result<std::vector<WorkflowNode>> list_nodes(const std::string& run_id) const override {
    return redis_wf::list_nodes(scope_, run_id);
  }
  Result<std::vector<WorkflowNode>> list_fan_out_children(const std::string& run_id,
                                                          const std::string& prefix) const override {
    return redis_wf::list_fan_out_children(scope_, run_id, prefix);
  }

  Status set_node_job_id(const std::string& run_id, const std::string& node_name,
                         const std::string& job_id) const override {
    // Overwrites a job id the node already holds, whatever its status; claim_node_job is the one
    // that refuses.
    return update_node(scope_, run_id, node_name, {{"job_id", job_id}});
  }
  Status set_node_job_ids(const std::string& run_id,
                          const std::vector<std::pair<std::string, std::string>>& stamps) const override {
    // A node named twice is no conflict here: both stamps are written in list order, so the later
    // job id stays.
    std::vector<std::pair<std::string, NodeChange>> changes;
    changes.reserve(stamps.size());
    for (const auto& [node_name, job_id] : stamps) {
      changes.emplace_back(node_name, NodeChange{NodeGuard::Exists, std::nullopt, {{"job_id", job_id}}, {}});
    }
    // As on the SQL stores, a missing node leaves every node unstamped.
    DROVEK_TRY_ASSIGN(const auto outcomes, change_nodes(scope_, run_id, changes, true));
    // Outcomes stand in the order of `changes`, so an index finds the name. Exists without a job
    // id cannot be refused, which leaves Missing as the other answer. With a, b, c and no b, the
    // outcomes are Changed, Missing, Changed, nothing is written and the error names b. On a
    // foreign run every node is missing and the first is named.
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (outcomes[i] != NodeChangeOutcome::Changed) return workflow_error_to_core(NodeNotFound{run_id, changes[i].first});
    }
    return {};
  }
  Result<bool> claim_node_job(const std::string& run_id, const std::string& node_name,
                              const std::string& job_id) const override {
    // The script tests for a job id and writes the new one in a single step, so of two callers
    // racing for a node one gets true and the other false.
    return changed(change_node(scope_, run_id, node_name, {NodeGuard::Jobless, std::nullopt, {{"job_id", job_id}}, {}}));
  }
  Status set_node_running(const std::string& run_id, const std::string& node_name, std::int64_t at) const override {
    return update_node(scope_, run_id, node_name, {{"status", "running"}, {"started_at", decimal(at)}});
  }
  Status set_node_fan_out_count(const std::string& run_id, const std::string& node_name,
                                std::int32_t count) const override {
    // Sets the count whatever the node's status and leaves started_at alone; claim_fan_out_parent
    // is the guarded form, which also stamps the start.
    return update_node(scope_, run_id, node_name, {{"fan_out_count", decimal(count)}, {"status", "running"}});
  }
  Result<bool> claim_fan_out_parent(const std::string& run_id, const std::string& node_name, std::int32_t count,
                                    std::int64_t at) const override {
    // The claim itself moves the node to running, which is no longer claimable. If one caller
    // claims with count 3 and another then tries 5, the second gets false and the count stays 3.
    const NodeChange change{NodeGuard::Claimable,
                            std::nullopt,
                            {{"fan_out_count", decimal(count)}, {"status", "running"}, {"started_at", decimal(at)}},
                            {}};
    return changed(change_node(scope_, run_id, node_name, change));
  }
  Result<bool> finish_node_if_not_terminal(const std::string& run_id, const std::string& node_name, bool succeeded,
                                           const std::optional<std::string>& error,
                                           std::int64_t at) const override {
    return changed(change_node(scope_, run_id, node_name, finish_change(succeeded, error, at)));
  }
  Result<bool> record_node_result(const std::string& run_id, const std::string& node_name, const std::string& job_id,
                                  bool succeeded, const std::optional<std::string>& result_hash,
                                  const std::optional<std::string>& error, std::int64_t at) const override {
    return changed(change_node(scope_, run_id, node_name, result_change(job_id, succeeded, result_hash, error, at)));
  }
  Result<std::vector<bool>> record_node_successes(const std::string& run_id, const std::vector<NodeSuccess>& successes,
                                                  std::int64_t at) const override {
    std::vector<std::pair<std::string, NodeChange>> changes;
    changes.reserve(successes.size());
    for (const NodeSuccess& success : successes) {
      changes.emplace_back(success.node_name, result_change(success.job_id, true, success.result_hash, std::nullopt, at));
    }
    // Not all or none: a missing or refused node does not hold back the others. Changes apply in
    // turn, so for a, a and a missing b the answers are true, false, false, the second a meeting a
    // node already completed.
    DROVEK_TRY_ASSIGN(const auto outcomes, change_nodes(scope_, run_id, changes, false));
    std::vector<bool> taken;
    taken.reserve(outcomes.size());
    for (const NodeChangeOutcome outcome : outcomes) taken.push_back(outcome == NodeChangeOutcome::Changed);
    return taken;
  }
  Result<bool> decide_gate(const std::string& run_id, const std::string& node_name, bool approved,
                           const std::string& error, std::int64_t at) const override {
    // `error` is always present here, so the fan-out default is not used; on approval the text is
    // ignored.
    NodeChange change = finish_change(approved, error, at);
    // Unsettled would also let through a node that is pending or running; a decision must find the
    // gate still waiting, so a second one gets false.
    change.guard = NodeGuard::Waiting;
    // An approved gate has no result of its own, so a hash stored earlier must not remain beside
    // the completed status.
    if (approved) change.clear.emplace_back("result_hash");
    return changed(change_node(scope_, run_id, node_name, change));
  }
  Result<bool> skip_waiting_gate(const std::string& run_id, const std::string& node_name) const override {
    // The same guard as decide_gate, so whichever of the two comes first stands and the other gets
    // false.
    const NodeChange change{NodeGuard::Waiting, std::nullopt, {{"status", "skipped"}}, {}};
    return changed(change_node(scope_, run_id, node_name, change));
  }
  Status complete_node(const std::string& run_id, const std::string& node_name, std::int64_t at,
                       const std::optional<std::string>& result_hash) const override {
    // Unlike finish_node_if_not_terminal this also overwrites a settled node.
    NodeChange change{NodeGuard::Exists, std::nullopt, {{"status", "completed"}, {"completed_at", decimal(at)}}, {"error"}};
    set_or_clear(change, "result_hash", result_hash);
    // Just the two lists are handed on; update_node builds its own change with the Exists guard
    // and no job id, so a stricter guard set above would be lost.
    return update_node(scope_, run_id, node_name, std::move(change.set), std::move(change.clear));
  }
  Status fail_node(const std::string& run_id, const std::string& node_name, const std::string& error) const override {
    return update_node(scope_, run_id, node_name, {{"status", "failed"}, {"error", error}});
  }
  Status set_node_status(const std::string& run_id, const std::string& node_name,
                         WorkflowNodeStatus status) const override {
    // Changes the status text alone; times, error and result hash stay as stored.
    return update_node(scope_, run_id, node_name, {{"status", std::string(node_status_text(status))}});
  }
  Status set_node_compensating(const std::string& run_id, const std::string& node_name,
                               const std::string& compensation_job_id, std::int64_t at) const override {
    // Compensation has its own job id, times and error, so the record of the node's forward run,
    // job_id and completed_at among it, is kept.
    return update_node(scope_, run_id, node_name,
                       {{"status", "compensating"},
                        {"compensation_job_id", compensation_job_id},
                        {"compensation_started_at", decimal(at)}});
  }
  Status set_node_compensated(const std::string& run_id, const std::string& node_name,
                              std::int64_t at) const override {
    return update_node(scope_, run_id, node_name,
                       {{"status", "compensated"}, {"compensation_completed_at", decimal(at)}});
  }
  Status set_node_compensation_failed(const std::string& run_id, const std::string& node_name,
                                      const std::string& error, std::int64_t at) const override {
    return update_node(scope_, run_id, node_name,
                       {{"status", "compensation_failed"},
                        {"compensation_completed_at", decimal(at)},
                        {"compensation_error", error}});
  }

 private:
  // The change record_node_result makes.
  static NodeChange result_change(const std::string& job_id, bool succeeded,
                                  const std::optional<std::string>& result_hash,
                                  const std::optional<std::string>& error, std::int64_t at) {
    NodeChange change = finish_change(succeeded, error, at);
    // Makes the script compare the node's stored job_id with this one, so a late result of a job
    // the node no longer holds is refused.
    change.job_id = job_id;
    // A failure leaves a stored result_hash untouched.
    if (succeeded) set_or_clear(change, "result_hash", result_hash);
    return change;
  }
  // Missing and Refused both become false, while a failed call stays an error. A caller that must
  // tell the two apart needs the outcome itself.
  static Result<bool> changed(Result<NodeChangeOutcome> outcome) {
    DROVEK_TRY_ASSIGN(const auto value, std::move(outcome));
    return value == NodeChangeOutcome::Changed;
  }
  static void set_or_clear(NodeChange& change, const char* field, const std::optional<std::string>& value) {
    // An empty text that is present is written; only an absent value deletes the field. A field
    // must go in one list, not both: the script sets before it deletes, so a field in both would
    // end up gone.
    if (value) {
      change.set.emplace_back(field, *value);
    } else {
      change.clear.emplace_back(field);
    }
  }

  // Set once by the constructor and changed by no method; it gives every call the same backend and
  // namespace.
  Scope scope_;
};

}  // namespace

std::shared_ptr<const WorkflowStore> make_redis_workflow_store(const RedisBackend& backend,
                                                               std::optional<std::string> namespace_) {
  // Building the store just keeps the Scope; the node writes connect when they are called, so an
  // unreachable server shows up there as a failed result.
  return std::make_shared<RedisWorkflowStore>(Scope{backend, std::move(namespace_)});
}

}  // namespace drovek::workflows
