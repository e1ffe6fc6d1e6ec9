/*
 * Renders the statements that make, look up and clear the claims tying a job to a worker. The
 * inserts share one row builder and differ in how they meet a claim already there: the plain one
 * fails, the others skip it. A claim is recognised by owner and token together, so the release by
 * holder compares both, while the other deletes go by job id alone. Nothing here runs SQL; the
 * caller executes what is returned.
 */
#include "core/storage/sql_common/execution_claims.hpp"

#include <vector>

#include "core/storage/schema/tables.hpp"
#include "core/storage/sql_common/delete.hpp"
#include "core/storage/sql_common/insert.hpp"
#include "core/storage/sql_common/job_columns.hpp"
#include "core/storage/sql_common/select.hpp"

namespace drovek::sql {

namespace {

namespace c = schema::execution_claims;

// Shared by the three inserts, so they name the same columns in the same order; the several-row
// insert relies on that, as its column list is taken from the first row.
InsertRow claim_row(const std::string& job_id, const ExecutionClaim& claim, std::int64_t claimed_at) {
  return InsertRow()
      .set(c::job_id, job_id)
      .set(c::worker_id, claim.owner)
      .set(c::claimed_at, claimed_at)
      .set(c::claim_token, claim.token);
}

}  // namespace

SqlStatement insert_execution_claims(SqlDialect dialect, const std::string& job_id, const ExecutionClaim& claim,
                                     std::int64_t claimed_at) {
  return Insert(c::table).row(claim_row(job_id, claim, claimed_at)).render(dialect);
}

SqlStatement insert_or_ignore_execution_claims(SqlDialect dialect, const std::string& job_id,
                                               const ExecutionClaim& claim, std::int64_t claimed_at) {
  return Insert(c::table).row(claim_row(job_id, claim, claimed_at)).on_conflict_do_nothing({c::job_id}).render(dialect);
}

// An empty `job_ids` still renders a valid statement, a SELECT that returns no rows. Jobs that
// already had a claim are missing from the result, so the caller must go by the returned ids and
// not by the ones it asked for.
SqlStatement insert_or_ignore_execution_claims_returning(SqlDialect dialect, std::span<const std::string> job_ids,
                                                         const ExecutionClaim& claim, std::int64_t claimed_at) {
  Insert insert(c::table);
  for (const std::string& job_id : job_ids) insert.row(claim_row(job_id, claim, claimed_at));
  return insert.on_conflict_do_nothing({c::job_id}).returning(c::job_id).render(dialect);
}

// The token tells two claims by the same worker apart: a late release of an earlier claim finds no
// row once the job was claimed again with a new token. The missing token needs IS NULL because in
// SQL `= NULL` matches nothing.
SqlStatement delete_execution_claims_held(SqlDialect dialect, const std::string& job_id, const ExecutionClaim& claim) {
  return Delete(c::table)
      .where(eq(c::job_id, job_id))
      .where(eq(c::worker_id, claim.owner))
      // A claim made before claims had tokens has none: it is named by
      // an empty one.
      .where(claim.token.empty() ? is_null(c::claim_token) : eq(c::claim_token, claim.token))
      .render(dialect);
}

SqlStatement select_execution_claims_not_owned_by(SqlDialect dialect, std::span<const std::string> live_workers) {
  return Select(c::table)
      .column(c::job_id)
      .column(c::worker_id)
      .column(c::claim_token)
      .where(!in_list(c::worker_id, std::vector<Param>(live_workers.begin(), live_workers.end())))
      .render(dialect);
}

// The column order is a contract with the reader: the 23 listing columns fill positions 0 to 22,
// claim_token is 23 and claimed_at 24. The left join keeps a claim whose job row is gone.
SqlStatement select_execution_claims_of_owner_with_jobs(SqlDialect dialect, const std::string& owner) {
  namespace j = schema::jobs;
  return Select(c::table)
      .columns(job_listing_columns)
      .column(c::claim_token)
      .column(c::claimed_at)
      .left_join_one(j::table, eq_column(j::id, c::job_id))
      .where(eq(c::worker_id, owner))
      .render(dialect);
}

SqlStatement delete_execution_claims_by_job(SqlDialect dialect, const std::string& job_id) {
  return Delete(c::table).where(eq(c::job_id, job_id)).render(dialect);
}

// The bound is strict: with a cutoff of 1000, a claim made at 999 is listed and one made at 1000
// is not.
SqlStatement select_execution_claims_claimed_before(SqlDialect dialect, std::int64_t cutoff) {
  return Select(c::table).column(c::job_id).where(lt(c::claimed_at, cutoff)).render(dialect);
}

SqlStatement delete_execution_claims_by_jobs(SqlDialect dialect, std::span<const std::string> job_ids) {
  return Delete(c::table).where(in_list(c::job_id, std::vector<Param>(job_ids.begin(), job_ids.end()))).render(dialect);
}

}  // namespace drovek::sql
