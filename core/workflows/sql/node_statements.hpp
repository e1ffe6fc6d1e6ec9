#pragma once
// The statements on workflow nodes, each described once for both dialects.
// A node is addressed by its run and its name, unique together. The
// conditional updates hold their condition in the WHERE clause, so the
// check and the write are one statement: of callers racing on one node,
// one changes it.
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/storage/sql/value.hpp"
#include "core/workflows/records.hpp"

namespace drovek::workflows {

// What a failed finish stores when the caller names no error.
inline constexpr const char* kFanOutChildFailed = "fan-out child failed";

SqlStatement insert_node_statement(SqlDialect dialect, const WorkflowNode& node);
SqlStatement select_node(SqlDialect dialect, const std::string& run_id, const std::string& node_name);
SqlStatement select_nodes(SqlDialect dialect, const std::string& run_id);
// The run's nodes whose name begins with `prefix`, byte for byte.
SqlStatement select_nodes_with_prefix(SqlDialect dialect, const std::string& run_id, const std::string& prefix);

// The plain setters: each overwrites what the node holds, whatever its status.
Result<SqlStatement> set_node_job_id_statement(SqlDialect dialect, const std::string& run_id,
                                               const std::string& node_name, const std::string& job_id);
Result<SqlStatement> set_node_running_statement(SqlDialect dialect, const std::string& run_id,
                                                const std::string& node_name, std::int64_t at);
Result<SqlStatement> set_node_fan_out_count_statement(SqlDialect dialect, const std::string& run_id,
                                                      const std::string& node_name, std::int32_t count);
Result<SqlStatement> complete_node_statement(SqlDialect dialect, const std::string& run_id,
                                             const std::string& node_name, std::int64_t at,
                                             const std::optional<std::string>& result_hash);
Result<SqlStatement> fail_node_statement(SqlDialect dialect, const std::string& run_id, const std::string& node_name,
                                         const std::string& error);
Result<SqlStatement> set_node_status_statement(SqlDialect dialect, const std::string& run_id,
                                               const std::string& node_name, WorkflowNodeStatus status);
Result<SqlStatement> set_node_compensating_statement(SqlDialect dialect, const std::string& run_id,
                                                     const std::string& node_name, const std::string& job_id,
                                                     std::int64_t at);
Result<SqlStatement> set_node_compensated_statement(SqlDialect dialect, const std::string& run_id,
                                                    const std::string& node_name, std::int64_t at);
Result<SqlStatement> set_node_compensation_failed_statement(SqlDialect dialect, const std::string& run_id,
                                                            const std::string& node_name, const std::string& error,
                                                            std::int64_t at);

// The conditional updates.
// Pending or ready → running with the count, started at `at`.
Result<SqlStatement> claim_fan_out_parent_statement(SqlDialect dialect, const std::string& run_id,
                                                    const std::string& node_name, std::int32_t count,
                                                    std::int64_t at);
// The job id, on a node without one whose status is not settled.
Result<SqlStatement> claim_node_job_statement(SqlDialect dialect, const std::string& run_id,
                                              const std::string& node_name, const std::string& job_id);
// Completed at `at` with the error cleared, or failed with `error` (the
// fan-out text when absent) and completed_at kept; only from a status that
// is not settled.
Result<SqlStatement> finish_node_statement(SqlDialect dialect, const std::string& run_id,
                                           const std::string& node_name, bool succeeded,
                                           const std::optional<std::string>& error, std::int64_t at);
// Completed at `at` with the error and result hash cleared (approved), or
// failed with `error`; only from waiting_approval.
Result<SqlStatement> decide_gate_statement(SqlDialect dialect, const std::string& run_id,
                                           const std::string& node_name, bool approved, const std::string& error,
                                           std::int64_t at);
// Skipped; only from waiting_approval.
Result<SqlStatement> skip_waiting_gate_statement(SqlDialect dialect, const std::string& run_id,
                                                 const std::string& node_name);
// As finish_node_statement, only while the node's job is `job_id`; a
// success also writes `result_hash` (absent clears it).
Result<SqlStatement> record_node_result_statement(SqlDialect dialect, const std::string& run_id,
                                                  const std::string& node_name, const std::string& job_id,
                                                  bool succeeded, const std::optional<std::string>& result_hash,
                                                  const std::optional<std::string>& error, std::int64_t at);

}  // namespace drovek::workflows
