#pragma once
// Execution claims: which worker runs which Running job, so that recovery
// can tell orphaned jobs from live ones.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/sql/pool.hpp"

namespace drovek::sql_ops {

// True when the claim was recorded, false when the job already had one.
Result<bool> claim_execution(sql::ConnectionPool& pool, const std::string& job_id, const std::string& worker_id);
// One answer per id, in order, all recorded in one transaction.
Result<std::vector<bool>> claim_executions(sql::ConnectionPool& pool, const std::vector<std::string>& job_ids,
                                           const std::string& worker_id);
Status release_execution_claim(sql::ConnectionPool& pool, const std::string& job_id,
                               const std::optional<std::string>& namespace_);
// Moves the claim to `new_worker` only while `expected_worker` holds it;
// false when it had moved on, been released or never existed.
Result<bool> reclaim_execution(sql::ConnectionPool& pool, const std::string& job_id,
                               const std::string& expected_worker, const std::string& new_worker);
// Deletes the claims made or taken over before `cutoff`, but for those of
// jobs still running; the count deleted.
Result<std::uint64_t> purge_execution_claims(sql::ConnectionPool& pool, std::int64_t cutoff);

// The release inside the caller's transaction: no claim is no error.
Status delete_execution_claim(sql::Connection& connection, const std::string& job_id);

}  // namespace drovek::sql_ops
