/*
 * Records which worker holds each job and answers whether a given claim still holds. Making a
 * claim relies on an insert that skips existing rows, so the database decides between two workers
 * and the result says who won. runs_under compares the stored claim with the caller's inside the
 * caller's transaction, which lets a later write there depend on it. The purge takes old claims,
 * sets aside those whose jobs still run, and deletes the remainder in one transaction.
 */
#include "core/storage/sql_ops/execution_claims.hpp"

#include <unordered_set>

#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/jobs_select.hpp"
#include "core/storage/sql_ops/chunks.hpp"
#include "core/storage/sql_ops/jobs_read.hpp"
#include "core/time.hpp"

namespace drovek::sql_ops {

namespace {

// PostgreSQL makes at most this many claims in one statement (three binds
// each, well under its limit of binds).
constexpr std::size_t kClaimsPerStatement = 5000;

// The claim table's primary key is the job id: a second claim changes
// nothing, and the statement says so by changing no row (no failure, which
// would end a PostgreSQL transaction).
Result<bool> insert_claim(sql::Connection& connection, const std::string& job_id, const ExecutionClaim& claim,
                          std::int64_t now) {
  DROVEK_TRY_ASSIGN(const std::int64_t inserted, connection.execute(sql::insert_or_ignore_execution_claims(
                                                     connection.dialect(), job_id, claim, now)));
  return inserted > 0;
}

}  // namespace

Result<bool> claim_execution(sql::ConnectionPool& pool, const std::string& job_id, const ExecutionClaim& claim) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Writer));
  return insert_claim(*connection, job_id, claim, now_ms());
}

Result<std::vector<bool>> claim_executions(sql::ConnectionPool& pool, const std::vector<std::string>& job_ids,
                                           const ExecutionClaim& claim) {
  // An empty list is answered without leasing the writer or opening a transaction.
  if (job_ids.empty()) return std::vector<bool>{};
  // One time is taken for the whole call, so all its claims carry the same stamp.
  const std::int64_t now = now_ms();
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Writer));
  return sql::run_transaction(*connection, sql::TxKind::Write, [&]() -> Result<std::vector<bool>> {
    std::vector<bool> recorded;
    recorded.reserve(job_ids.size());
    if (connection->dialect() == SqlDialect::Postgres) {
      std::unordered_set<std::string> made;
      for (std::size_t start = 0; start < job_ids.size(); start += kClaimsPerStatement) {
        // The last statement takes what is left: 12000 ids go out as 5000, 5000 and 2000.
        const std::size_t count = std::min(kClaimsPerStatement, job_ids.size() - start);
        DROVEK_TRY(connection->scan(sql::insert_or_ignore_execution_claims_returning(
                                        connection->dialect(), std::span(job_ids.data() + start, count), claim, now),
                                    [&](const sql::Row& row) {
                                      // Only rows really inserted come back, so an id missing from
                                      // this set already had a claim.
                                      made.insert(row.text(0));
                                      return true;
                                    }));
      }
      // The answers are rebuilt from the ids as given, because the returned rows need not follow
      // the order of the input.
      for (const auto& job_id : job_ids) recorded.push_back(made.contains(job_id));
      return recorded;
    }
    // Other dialects insert one id at a time and read the answer from the number of rows changed,
    // which keeps the order without a lookup.
    for (const auto& job_id : job_ids) {
      DROVEK_TRY_ASSIGN(const bool fresh, insert_claim(*connection, job_id, claim, now));
      recorded.push_back(fresh);
    }
    return recorded;
  });
}

Status delete_execution_claim(sql::Connection& connection, const std::string& job_id) {
  return connection.execute_deferred(sql::delete_execution_claims_by_job(connection.dialect(), job_id));
}

Result<bool> runs_under(sql::Connection& connection, const std::string& job_id,
                        const std::optional<ExecutionClaim>& claim, const std::optional<std::string>& namespace_) {
  if (!claim) return true;
  // A worker that lost the job to another finds a different claim here and gets false. A running
  // job without a claim reads as nullopt, which equals no claim, and also gives false.
  DROVEK_TRY_ASSIGN(const auto held,
                    connection.query_one<bool>(sql::select_running_job_claim(connection.dialect(), job_id, namespace_),
                                               [&](const sql::Row& row) { return claim_columns(row, 0) == *claim; }));
  // No row means the job is not running or is not in the namespace.
  return held.value_or(false);
}

std::optional<ExecutionClaim> claim_columns(const sql::Row& row, int first) {
  if (row.is_null(first)) return std::nullopt;
  // The token column directly follows the owner column, so a statement read through this function
  // must select them side by side in that order.
  return ExecutionClaim{row.text(first), row.is_null(first + 1) ? std::string() : row.text(first + 1)};
}

Status release_execution_claim(sql::ConnectionPool& pool, const std::string& job_id,
                               const std::optional<std::string>& namespace_) {
  if (namespace_) {
    // The claim is deleted by job id alone, so the namespace is checked on the job first. A job
    // not visible there leaves the claim in place and still returns success. The lookup gives its
    // connection back before the writer is leased below.
    DROVEK_TRY_ASSIGN(auto job, get_job(pool, job_id, namespace_));
    if (!job) return {};
  }
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Writer));
  return delete_execution_claim(*connection, job_id);
}

Result<std::uint64_t> purge_execution_claims(sql::ConnectionPool& pool, std::int64_t cutoff) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  const SqlDialect dialect = connection->dialect();
  return sql::run_transaction(*connection, sql::TxKind::Write, [&]() -> Result<std::uint64_t> {
    // The ids are read in full before anything is deleted, and the write transaction covers both
    // the reading and the deleting.
    DROVEK_TRY_ASSIGN(const auto old_claims,
                      connection->query_texts(sql::select_execution_claims_claimed_before(dialect, cutoff)));
    // A job that runs longer than the claim's age keeps its claim: without
    // it, recovery would take the job for an orphan while it still runs.
    std::unordered_set<std::string> running;
    DROVEK_TRY(for_each_chunk(old_claims, [&](std::span<const std::string> chunk) -> Status {
      return connection->query(sql::select_jobs_running_by_ids(dialect, chunk, std::nullopt),
                               [&](const sql::Row& row) -> Status {
                                 running.insert(row.text(0));
                                 return {};
                               });
    }));
    std::vector<std::string> stale;
    // With old claims for A, B and C of which only B is running, `stale` becomes A and C, and B
    // keeps its claim.
    for (const auto& job_id : old_claims) {
      if (!running.contains(job_id)) stale.push_back(job_id);
    }
    std::uint64_t deleted = 0;
    DROVEK_TRY(for_each_chunk(stale, [&](std::span<const std::string> chunk) -> Status {
      DROVEK_TRY_ASSIGN(const std::int64_t rows,
                        connection->execute(sql::delete_execution_claims_by_jobs(dialect, chunk)));
      // Adds up the rows each statement deleted, not the ids it was given, so the result counts
      // real deletions.
      deleted += static_cast<std::uint64_t>(rows);
      return {};
    }));
    return deleted;
  });
}

}  // namespace drovek::sql_ops
