#pragma once
// Cancelling Pending jobs as one set: each chosen row leaves `jobs` for
// `archived_jobs` as Cancelled, stamped with the completion time and the
// error, every other column copied as it stands (result_ttl_ms held to
// kMaxResultTtlMs, as every archive write holds it). The rows are chosen on
// the server, so a cascade over tens of thousands of jobs costs a statement
// or two, not round trips per job.
//
// PostgreSQL moves the rows in one statement (DELETE ... RETURNING feeding
// the INSERT), so a row another transaction claims meanwhile is either moved
// whole or left whole. SQLite copies, then deletes with the same choice,
// inside the caller's write transaction, which no other writer can enter.
// Run the statements in order, in the caller's transaction.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/storage/sql/value.hpp"

namespace drovek::sql {

// Every Pending job downstream of `root_id` in `job_dependencies` (walked
// through jobs of any status, each once, cycles ending), of `namespace_`
// when one is given. The root itself must already have left `jobs`.
std::vector<SqlStatement> cancel_pending_dependents(SqlDialect dialect, const std::string& root_id,
                                                    std::int64_t now, const std::string& error,
                                                    const std::optional<std::string>& namespace_);

// The jobs of `ids` that are still Pending: one claimed since the caller
// chose it is left to run. The last statement answers the id of every job
// it moved, one per row, so the caller counts and cascades only those. At
// most 500 ids a call, for SQLite's bind limit.
std::vector<SqlStatement> cancel_pending_jobs_by_ids(SqlDialect dialect, std::span<const std::string> ids,
                                                     std::int64_t now, const std::string& error);

}  // namespace drovek::sql
