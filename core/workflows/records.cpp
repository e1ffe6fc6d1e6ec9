/*
 * Translates workflow run states and node statuses to and from their text, sorts them into
 * finished and unfinished, and words workflow errors. One table per enum serves both directions,
 * so writing a value and parsing it back gives the same value. Parsing reports unknown text as no
 * value, and the two fallback functions turn that into pending. Errors pass through their display
 * text on the way to a core error.
 */
#include "core/workflows/records.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace drovek::workflows {

namespace {

// The size must equal the number of rows. A larger one would compile and leave a row with empty
// text, which parsing would then accept.
constexpr std::array<std::pair<WorkflowRunState, std::string_view>, 10> kRunStates = {{
    {WorkflowRunState::Pending, "pending"},
    {WorkflowRunState::Running, "running"},
    {WorkflowRunState::Paused, "paused"},
    {WorkflowRunState::Completed, "completed"},
    {WorkflowRunState::CompletedWithFailures, "completed_with_failures"},
    {WorkflowRunState::Failed, "failed"},
    {WorkflowRunState::Cancelled, "cancelled"},
    {WorkflowRunState::Compensating, "compensating"},
    {WorkflowRunState::Compensated, "compensated"},
    {WorkflowRunState::CompensationFailed, "compensation_failed"},
}};

// Shares words such as "running" with the run states, so a text means something only together with
// the enum it is parsed as.
constexpr std::array<std::pair<WorkflowNodeStatus, std::string_view>, 11> kNodeStatuses = {{
    {WorkflowNodeStatus::Pending, "pending"},
    {WorkflowNodeStatus::Ready, "ready"},
    {WorkflowNodeStatus::Running, "running"},
    {WorkflowNodeStatus::Completed, "completed"},
    {WorkflowNodeStatus::Failed, "failed"},
    {WorkflowNodeStatus::Skipped, "skipped"},
    {WorkflowNodeStatus::WaitingApproval, "waiting_approval"},
    {WorkflowNodeStatus::CacheHit, "cache_hit"},
    {WorkflowNodeStatus::Compensating, "compensating"},
    {WorkflowNodeStatus::Compensated, "compensated"},
    {WorkflowNodeStatus::CompensationFailed, "compensation_failed"},
}};

// A value without a row gives empty text, not an error, so a new enum value needs its row here
// too.
template <class Value, std::size_t N>
std::string_view text_of(const std::array<std::pair<Value, std::string_view>, N>& table, Value value) {
  for (const auto& [v, text] : table)
    if (v == value) return text;
  return "";
}

// The match is exact, case included: "failed" is found, "Failed" gives no value.
template <class Value, std::size_t N>
std::optional<Value> value_of(const std::array<std::pair<Value, std::string_view>, N>& table, std::string_view text) {
  for (const auto& [v, t] : table)
    if (t == text) return v;
  return std::nullopt;
}

// Joins several lambdas into one visitor for std::visit. An error type that none of them accepts
// fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

std::string_view run_state_display(WorkflowRunState state) { return text_of(kRunStates, state); }
std::optional<WorkflowRunState> parse_run_state(std::string_view text) { return value_of(kRunStates, text); }
std::string_view node_status_text(WorkflowNodeStatus status) { return text_of(kNodeStatuses, status); }
std::optional<WorkflowNodeStatus> parse_node_status(std::string_view text) { return value_of(kNodeStatuses, text); }

// Unknown text becomes Pending and can't be told from a real one; parse_run_state keeps the
// difference.
WorkflowRunState run_state_or_pending(std::string_view text) {
  return parse_run_state(text).value_or(WorkflowRunState::Pending);
}
WorkflowNodeStatus node_status_or_pending(std::string_view text) {
  return parse_node_status(text).value_or(WorkflowNodeStatus::Pending);
}

// Pending, Running, Paused and Compensating are not final, and a state added later is not either
// until it is listed.
bool is_final(WorkflowRunState state) {
  switch (state) {
    case WorkflowRunState::Completed:
    case WorkflowRunState::CompletedWithFailures:
    case WorkflowRunState::Failed:
    case WorkflowRunState::Cancelled:
    case WorkflowRunState::Compensated:
    case WorkflowRunState::CompensationFailed:
      return true;
    default:
      return false;
  }
}

// Narrower than is_final: CompensationFailed, for one, is final but does not join.
bool joins_watch(WorkflowRunState state) {
  return state == WorkflowRunState::Failed || state == WorkflowRunState::Cancelled;
}

// Wider than is_settled by the two ends of compensation: Completed passes both tests, Compensated
// only this one, and Compensating neither.
bool is_terminal(WorkflowNodeStatus status) {
  return is_settled(status) || status == WorkflowNodeStatus::Compensated ||
         status == WorkflowNodeStatus::CompensationFailed;
}

bool is_settled(WorkflowNodeStatus status) {
  return status == WorkflowNodeStatus::Completed || status == WorkflowNodeStatus::Failed ||
         status == WorkflowNodeStatus::Skipped || status == WorkflowNodeStatus::CacheHit;
}

std::string workflow_error_display(const WorkflowError& error) {
  return std::visit(
      Overloaded{
          [](const DefinitionNotFound& e) { return fmt::format("workflow definition not found: {}", e.what); },
          [](const RunNotFound& e) { return fmt::format("workflow run not found: {}", e.run_id); },
          [](const NodeNotFound& e) {
            return fmt::format("node '{}' not found in workflow run {}", e.node_name, e.run_id);
          },
          [](const InvalidStateTransition& e) {
            // From Completed to Running this ends in "completed → running".
            return fmt::format("invalid workflow state transition: {} \u2192 {}", run_state_display(e.from),
                               run_state_display(e.to));
          },
          [](const InvalidDag& e) { return fmt::format("invalid workflow DAG: {}", e.what); },
          [](const DefinitionExists& e) {
            return fmt::format("workflow definition already exists: {} v{}", e.name, e.version);
          },
      },
      error);
}

// Each workflow error becomes an invalid input, so which kind it was survives only in the wording.
CoreError workflow_error_to_core(const WorkflowError& error) {
  return CoreError::invalid_input(workflow_error_display(error));
}

}  // namespace drovek::workflows
