#pragma once
// The statements on workflow runs, each described once for both dialects.
// A store with a namespace passes it to every statement that reads or
// changes runs: a run of another namespace, or of none, is then left out as
// if it did not exist. Without one every run is seen.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/result.hpp"
#include "core/storage/sql/value.hpp"
#include "core/workflows/records.hpp"
#include "core/workflows/store.hpp"

namespace drovek::workflows {

using OptionalNamespace = std::optional<std::string>;

// COUNT(*) of the run in the namespace: 0 or 1.
SqlStatement count_run_in_namespace(SqlDialect dialect, const std::string& run_id, const std::string& namespace_);
// Writes the store's namespace into the run's row.
SqlStatement insert_run_statement(SqlDialect dialect, const WorkflowRun& run, const OptionalNamespace& namespace_);
SqlStatement select_run(SqlDialect dialect, const std::string& run_id, const OptionalNamespace& namespace_);
// Newest first by (created_at, id). The definition name matches the runs of
// every version of it.
SqlStatement select_runs_page(SqlDialect dialect, const RunFilter& filter, std::int64_t limit, std::int64_t offset,
                              const OptionalNamespace& namespace_);
SqlStatement select_runs_after(SqlDialect dialect, const RunFilter& filter, std::int64_t limit,
                               const std::optional<RunCursor>& after, const OptionalNamespace& namespace_);
SqlStatement select_child_runs(SqlDialect dialect, const std::string& parent_run_id,
                               const OptionalNamespace& namespace_);
// State and error (absent clears it), and completed_at when given; with
// `leaving`, only while the run is in one of those states. A state that
// joins the watch sets it.
Result<SqlStatement> update_run_state_statement(SqlDialect dialect, const std::string& run_id, WorkflowRunState state,
                                                const std::optional<std::string>& error,
                                                std::optional<std::int64_t> completed_at,
                                                std::optional<std::span<const WorkflowRunState>> leaving,
                                                const OptionalNamespace& namespace_);
Result<SqlStatement> unwatch_run_statement(SqlDialect dialect, const std::string& run_id,
                                           const OptionalNamespace& namespace_);
Result<SqlStatement> update_run_completed_at(SqlDialect dialect, const std::string& run_id, std::int64_t at,
                                             const OptionalNamespace& namespace_);

}  // namespace drovek::workflows
