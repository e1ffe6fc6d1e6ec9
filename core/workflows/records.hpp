#pragma once
// Workflows as stored: a definition (a named, versioned graph of steps), a
// run (one execution of a definition) and a node (one step of one run),
// with the states of runs and nodes and the errors of the workflow store.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/workflows/step_metadata.hpp"

namespace drovek::workflows {

enum class WorkflowRunState {
  Pending,
  Running,
  Paused,
  Completed,
  CompletedWithFailures,
  Failed,
  Cancelled,
  Compensating,
  Compensated,
  CompensationFailed,
};

enum class WorkflowNodeStatus {
  Pending,
  Ready,
  Running,
  Completed,
  Failed,
  Skipped,
  WaitingApproval,
  CacheHit,
  Compensating,
  Compensated,
  CompensationFailed,
};

// The stored and shown texts ("completed_with_failures", "cache_hit", ...);
// parsing is exact and case-sensitive.
std::string_view run_state_display(WorkflowRunState state);
std::optional<WorkflowRunState> parse_run_state(std::string_view text);
std::string_view node_status_text(WorkflowNodeStatus status);
std::optional<WorkflowNodeStatus> parse_node_status(std::string_view text);
// A stored text that names no value reads as pending.
WorkflowRunState run_state_or_pending(std::string_view text);
WorkflowNodeStatus node_status_or_pending(std::string_view text);

// A run in a final state is over: completed (with or without failures),
// failed, cancelled, compensated or compensation_failed.
bool is_final(WorkflowRunState state);
// A run that becomes failed or cancelled joins the store's watched runs:
// one may have steps to undo, or steps still running.
bool joins_watch(WorkflowRunState state);
// A node in a terminal state is done: completed, failed, skipped, cache_hit,
// compensated or compensation_failed.
bool is_terminal(WorkflowNodeStatus status);
// What a node result may no longer change: completed, failed, skipped,
// cache_hit.
bool is_settled(WorkflowNodeStatus status);

struct WorkflowDefinition {
  std::string id;
  std::string name;
  std::int32_t version = 1;
  std::vector<std::uint8_t> dag_data;
  StepMetadataMap step_metadata;
  std::int64_t created_at = 0;

  bool operator==(const WorkflowDefinition&) const = default;
};

struct WorkflowRun {
  std::string id;
  std::string definition_id;
  std::optional<std::string> params;
  WorkflowRunState state = WorkflowRunState::Pending;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> error;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> parent_node_name;
  std::int64_t created_at = 0;

  bool operator==(const WorkflowRun&) const = default;
};

struct WorkflowNode {
  std::string id;
  std::string run_id;
  std::string node_name;
  std::optional<std::string> job_id;
  WorkflowNodeStatus status = WorkflowNodeStatus::Pending;
  std::optional<std::string> result_hash;
  std::optional<std::int32_t> fan_out_count;
  std::optional<std::string> fan_in_data;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> error;
  std::optional<std::string> compensation_job_id;
  std::optional<std::int64_t> compensation_started_at;
  std::optional<std::int64_t> compensation_completed_at;
  std::optional<std::string> compensation_error;

  bool operator==(const WorkflowNode&) const = default;
};

// The errors of the workflow store and engine.
struct DefinitionNotFound {
  std::string what;
};
struct RunNotFound {
  std::string run_id;
};
struct NodeNotFound {
  std::string run_id;
  std::string node_name;
};
struct InvalidStateTransition {
  WorkflowRunState from;
  WorkflowRunState to;
};
struct InvalidDag {
  std::string what;
};
struct DefinitionExists {
  std::string name;
  std::int32_t version;
};
using WorkflowError =
    std::variant<DefinitionNotFound, RunNotFound, NodeNotFound, InvalidStateTransition, InvalidDag, DefinitionExists>;

// "workflow run not found: r1", "node 'b' not found in workflow run r1",
// "invalid workflow state transition: running → paused",
// "workflow definition already exists: etl v3", ...
std::string workflow_error_display(const WorkflowError& error);
// InvalidInput with exactly the display text.
CoreError workflow_error_to_core(const WorkflowError& error);

}  // namespace drovek::workflows
