#pragma once
// Execution claims: which worker runs which Running job, so that recovery
// can tell orphaned jobs from live ones.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job_operations.hpp"
#include "core/storage/sql/pool.hpp"

namespace drovek::sql_ops {

// True when the claim was recorded, false when the job already had one.
Result<bool> claim_execution(sql::ConnectionPool& pool, const std::string& job_id, const ExecutionClaim& claim);
// One answer per id, in order, all recorded in one transaction.
Result<std::vector<bool>> claim_executions(sql::ConnectionPool& pool, const std::vector<std::string>& job_ids,
                                           const ExecutionClaim& claim);
Status release_execution_claim(sql::ConnectionPool& pool, const std::string& job_id,
                               const std::optional<std::string>& namespace_);
// Deletes the claims made or taken over before `cutoff`, but for those of
// jobs still running; the count deleted.
Result<std::uint64_t> purge_execution_claims(sql::ConnectionPool& pool, std::int64_t cutoff);

// The release inside the caller's transaction: no claim is no error.
Status delete_execution_claim(sql::Connection& connection, const std::string& job_id);
// Whether the job runs under `claim`, its row locked for the caller's
// transaction on PostgreSQL (sql_common/jobs_select.hpp); an outcome that
// names no claim is checked for nothing.
Result<bool> runs_under(sql::Connection& connection, const std::string& job_id,
                        const std::optional<ExecutionClaim>& claim, const std::optional<std::string>& namespace_);
// The claim read from its owner and token columns at `first` (NULL owner:
// none; NULL token: a claim made before claims had tokens, named by an
// empty one).
std::optional<ExecutionClaim> claim_columns(const sql::Row& row, int first);

}  // namespace drovek::sql_ops
