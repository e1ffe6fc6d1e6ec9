#pragma once
// Turning workflow rows into records. Runs and nodes read every column as
// stored, a state or status text that names no value as pending; a
// definition's step map is parsed after the row is read, since a text that
// does not parse fails the read.
#include <string>

#include "core/result.hpp"
#include "core/storage/sql/row_reader.hpp"
#include "core/workflows/records.hpp"
#include "core/workflows/sql/tables.hpp"

namespace drovek::workflows {

// A definition as stored: the step map still its JSON text.
struct DefinitionRow {
  std::string id;
  std::string name;
  std::int32_t version = 1;
  Bytes dag_data;
  std::string step_metadata;
  std::int64_t created_at = 0;
};

namespace row_fields {
namespace d = schema::workflow_definitions;
namespace r = schema::workflow_runs;
namespace n = schema::workflow_nodes;
using sql::bind_field;
using sql::FieldBinding;

inline constexpr FieldBinding<DefinitionRow> kDefinition[] = {
    bind_field<&DefinitionRow::id>(d::id),
    bind_field<&DefinitionRow::name>(d::name),
    bind_field<&DefinitionRow::version>(d::version),
    bind_field<&DefinitionRow::dag_data>(d::dag_data),
    bind_field<&DefinitionRow::step_metadata>(d::step_metadata),
    bind_field<&DefinitionRow::created_at>(d::created_at),
};

inline constexpr FieldBinding<WorkflowRun> kRun[] = {
    bind_field<&WorkflowRun::id>(r::id),
    bind_field<&WorkflowRun::definition_id>(r::definition_id),
    bind_field<&WorkflowRun::params>(r::params),
    {r::state.name,
     [](WorkflowRun& run, const sql::Row& row, int column) { run.state = run_state_or_pending(row.text(column)); }},
    bind_field<&WorkflowRun::started_at>(r::started_at),
    bind_field<&WorkflowRun::completed_at>(r::completed_at),
    bind_field<&WorkflowRun::error>(r::error),
    bind_field<&WorkflowRun::parent_run_id>(r::parent_run_id),
    bind_field<&WorkflowRun::parent_node_name>(r::parent_node_name),
    bind_field<&WorkflowRun::created_at>(r::created_at),
};

inline constexpr FieldBinding<WorkflowNode> kNode[] = {
    bind_field<&WorkflowNode::id>(n::id),
    bind_field<&WorkflowNode::run_id>(n::run_id),
    bind_field<&WorkflowNode::node_name>(n::node_name),
    bind_field<&WorkflowNode::job_id>(n::job_id),
    {n::status.name,
     [](WorkflowNode& node, const sql::Row& row, int column) {
       node.status = node_status_or_pending(row.text(column));
     }},
    bind_field<&WorkflowNode::result_hash>(n::result_hash),
    bind_field<&WorkflowNode::fan_out_count>(n::fan_out_count),
    bind_field<&WorkflowNode::fan_in_data>(n::fan_in_data),
    bind_field<&WorkflowNode::started_at>(n::started_at),
    bind_field<&WorkflowNode::completed_at>(n::completed_at),
    bind_field<&WorkflowNode::error>(n::error),
    bind_field<&WorkflowNode::compensation_job_id>(n::compensation_job_id),
    bind_field<&WorkflowNode::compensation_started_at>(n::compensation_started_at),
    bind_field<&WorkflowNode::compensation_completed_at>(n::compensation_completed_at),
    bind_field<&WorkflowNode::compensation_error>(n::compensation_error),
};
}  // namespace row_fields

inline constexpr auto definition_row = sql::row_reader(schema::workflow_definitions::columns, row_fields::kDefinition);
inline constexpr auto run_from_row = sql::row_reader(schema::workflow_runs::record_columns, row_fields::kRun);
inline constexpr auto node_from_row = sql::row_reader(schema::workflow_nodes::columns, row_fields::kNode);

// Serialization "failed to deserialize step_metadata: {reader's error}"
// when the step map does not parse.
Result<WorkflowDefinition> definition_of(DefinitionRow row);

}  // namespace drovek::workflows
