#pragma once
// Execution claims: which worker runs which Running job. The job id is the
// primary key, so a second claim of one job is refused by the database.
#include <cstdint>
#include <span>
#include <string>

#include "core/storage/job_operations.hpp"
#include "core/storage/sql/value.hpp"

namespace drovek::sql {

// A plain INSERT, for a job whose claim the same transaction has just
// cleared: a claim still there fails on the primary key.
SqlStatement insert_execution_claims(SqlDialect dialect, const std::string& job_id, const ExecutionClaim& claim,
                                     std::int64_t claimed_at);
// The same, changing nothing when the job already has a claim.
SqlStatement insert_or_ignore_execution_claims(SqlDialect dialect, const std::string& job_id,
                                               const ExecutionClaim& claim, std::int64_t claimed_at);
// One claim per job of `job_ids` (PostgreSQL); the rows are the job ids whose
// claims this statement made.
SqlStatement insert_or_ignore_execution_claims_returning(SqlDialect dialect, std::span<const std::string> job_ids,
                                                         const ExecutionClaim& claim, std::int64_t claimed_at);
// Deletes the job's claim only while it is `claim`: the one row, or none.
SqlStatement delete_execution_claims_held(SqlDialect dialect, const std::string& job_id, const ExecutionClaim& claim);
// (job_id, worker_id, claim_token) of the claims held by workers outside
// `live_workers`.
SqlStatement select_execution_claims_not_owned_by(SqlDialect dialect, std::span<const std::string> live_workers);
// The claims `owner` holds, each as its job's listing columns (all NULL
// when the job has gone) then claim_token and claimed_at: one statement
// that reads the owner's claims through their index and each job by its
// key, never the jobs other workers or namespaces run.
SqlStatement select_execution_claims_of_owner_with_jobs(SqlDialect dialect, const std::string& owner);
SqlStatement delete_execution_claims_by_job(SqlDialect dialect, const std::string& job_id);
// job_id of the claims made or taken over strictly before `cutoff`.
SqlStatement select_execution_claims_claimed_before(SqlDialect dialect, std::int64_t cutoff);
SqlStatement delete_execution_claims_by_jobs(SqlDialect dialect, std::span<const std::string> job_ids);

}  // namespace drovek::sql
