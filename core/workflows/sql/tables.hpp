/*
 * Declares the columns of the workflow tables as compile-time constants, so that statements can
 * refer to a column by constant and not by a repeated string. Each column carries its table's
 * name, its own name, its type and whether it may be NULL. The columns are then gathered into an
 * array, and that array with the table's name into a table declaration. A namespace per table lets
 * names such as `id` and `created_at` recur without clashing. The last array lists the tables
 * together.
 */
#pragma once
// The three workflow tables as the workflow statements name them, in the
// manner of the queue's own declarations: each table a namespace of column
// constants, `columns` in declaration order. They mirror what the workflow
// migrations create, and a test holds them to the migrated schema.
#include <array>

#include "core/storage/schema/tables.hpp"

namespace drovek::schema {

namespace workflow_definitions {
using namespace decl;
inline constexpr std::string_view kName = "workflow_definitions";
inline constexpr ColumnDecl id{kName, "id", kText, kNotNull};
inline constexpr ColumnDecl name{kName, "name", kText, kNotNull};
inline constexpr ColumnDecl version{kName, "version", kInt, kNotNull};
// The only blob among the three tables.
inline constexpr ColumnDecl dag_data{kName, "dag_data", kBlob, kNotNull};
inline constexpr ColumnDecl step_metadata{kName, "step_metadata", kText, kNotNull};
inline constexpr ColumnDecl created_at{kName, "created_at", kBigInt, kNotNull};
// The array's length is deduced from this list, so a column declared above but left out here still
// compiles and is simply missing from `table`.
inline constexpr std::array columns{id, name, version, dag_data, step_metadata, created_at};
inline constexpr TableDecl table{kName, columns};
}  // namespace workflow_definitions

namespace workflow_runs {
using namespace decl;
inline constexpr std::string_view kName = "workflow_runs";
inline constexpr ColumnDecl id{kName, "id", kText, kNotNull};
inline constexpr ColumnDecl definition_id{kName, "definition_id", kText, kNotNull};
inline constexpr ColumnDecl params{kName, "params", kText, kNullable};
inline constexpr ColumnDecl state{kName, "state", kText, kNotNull};
// A run can be stored before it starts, so this may be NULL while created_at may not.
inline constexpr ColumnDecl started_at{kName, "started_at", kBigInt, kNullable};
inline constexpr ColumnDecl completed_at{kName, "completed_at", kBigInt, kNullable};
inline constexpr ColumnDecl error{kName, "error", kText, kNullable};
// NULL for a run without a parent; insert_run checks the parent's namespace only when this is set.
inline constexpr ColumnDecl parent_run_id{kName, "parent_run_id", kText, kNullable};
inline constexpr ColumnDecl parent_node_name{kName, "parent_node_name", kText, kNullable};
inline constexpr ColumnDecl created_at{kName, "created_at", kBigInt, kNotNull};
// The trailing underscore is there because `namespace` is a C++ keyword; the column itself is
// named without it. It is nullable, as the store's own namespace is optional.
inline constexpr ColumnDecl namespace_{kName, "namespace", kText, kNullable};
// 1 while the run is watched, else NULL.
inline constexpr ColumnDecl watched{kName, "watched", kInt, kNullable};
// What a run record holds, in declaration order: every column but the
// namespace and the watch, which only the store reads.
inline constexpr std::array record_columns{id, definition_id, params, state, started_at, completed_at, error,
                                           parent_run_id, parent_node_name, created_at};
// The first ten entries are those of record_columns in the same order, at positions 0 to 9,
// followed by namespace_ at 10 and watched at 11. A new record column has to be added to both
// lists.
inline constexpr std::array columns{id, definition_id, params, state, started_at, completed_at, error, parent_run_id,
                                    parent_node_name, created_at, namespace_, watched};
inline constexpr TableDecl table{kName, columns};
}  // namespace workflow_runs

namespace workflow_nodes {
using namespace decl;
inline constexpr std::string_view kName = "workflow_nodes";
inline constexpr ColumnDecl id{kName, "id", kText, kNotNull};
// This table has no namespace column, so a node belongs to a namespace only through its run. That
// is why the node updates ask check_run_namespace about the run first.
inline constexpr ColumnDecl run_id{kName, "run_id", kText, kNotNull};
inline constexpr ColumnDecl node_name{kName, "node_name", kText, kNotNull};
// Nullable, so a node can be stored before it has a job, or without ever getting one.
inline constexpr ColumnDecl job_id{kName, "job_id", kText, kNullable};
inline constexpr ColumnDecl status{kName, "status", kText, kNotNull};
inline constexpr ColumnDecl result_hash{kName, "result_hash", kText, kNullable};
inline constexpr ColumnDecl fan_out_count{kName, "fan_out_count", kInt, kNullable};
inline constexpr ColumnDecl fan_in_data{kName, "fan_in_data", kText, kNullable};
inline constexpr ColumnDecl started_at{kName, "started_at", kBigInt, kNullable};
inline constexpr ColumnDecl completed_at{kName, "completed_at", kBigInt, kNullable};
inline constexpr ColumnDecl error{kName, "error", kText, kNullable};
// This and the three columns after it are all nullable, so a node that is never compensated needs
// no values for them.
inline constexpr ColumnDecl compensation_job_id{kName, "compensation_job_id", kText, kNullable};
inline constexpr ColumnDecl compensation_started_at{kName, "compensation_started_at", kBigInt, kNullable};
inline constexpr ColumnDecl compensation_completed_at{kName, "compensation_completed_at", kBigInt, kNullable};
inline constexpr ColumnDecl compensation_error{kName, "compensation_error", kText, kNullable};
// Fifteen columns in the order declared above; code that goes by position depends on this order.
inline constexpr std::array columns{id, run_id, node_name, job_id, status, result_hash, fan_out_count, fan_in_data,
                                    started_at, completed_at, error, compensation_job_id, compensation_started_at,
                                    compensation_completed_at, compensation_error};
inline constexpr TableDecl table{kName, columns};
}  // namespace workflow_nodes

// Ordered so that a table follows the one its rows point to: runs hold a definition_id, nodes a
// run_id. The size is written out, so a fourth table does not compile until the 3 is raised.
inline constexpr std::array<TableDecl, 3> workflow_tables{workflow_definitions::table, workflow_runs::table,
                                                          workflow_nodes::table};

}  // namespace drovek::schema
