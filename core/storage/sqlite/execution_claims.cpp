/*
 * Records which worker holds a job by inserting, moving and deleting rows of the claim table.
 * Exclusivity comes from the table's key and from conditions inside single statements, not from
 * reading first and writing later. Losing a claim is therefore an ordinary false, while other
 * database failures come back as errors.
 */
#include "core/storage/sqlite/execution_claims.hpp"

#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sqlite/dialect.hpp"
#include "core/storage/sqlite/jobs_read.hpp"
#include "core/storage/sqlite/transaction.hpp"
#include "core/time.hpp"

namespace drovek {

namespace {

// The claim table's primary key is the job id: a second claim is refused.
Result<bool> insert_claim(sqlite::Connection& connection, const std::string& job_id, const std::string& worker_id,
                          std::int64_t now) {
  auto inserted = connection.execute(sql::insert_execution_claims(sqlite::kDialect, job_id, worker_id, now));
  if (inserted.ok()) return true;
  // Read straight after the failed insert, since a later call on the same handle can replace the
  // code. The extended code is needed: the primary one is the same for a duplicate key and, say, a
  // NOT NULL violation.
  const int code = sqlite3_extended_errcode(connection.raw());
  if (code == SQLITE_CONSTRAINT_PRIMARYKEY || code == SQLITE_CONSTRAINT_UNIQUE) return false;
  return std::move(inserted).error();
}

}  // namespace

Result<bool> sqlite_claim_execution(const SqliteBackend& backend, const std::string& job_id,
                                    const std::string& worker_id) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout_writer());
  return insert_claim(*connection, job_id, worker_id, now_ms());
}

Result<std::vector<bool>> sqlite_claim_executions(const SqliteBackend& backend, const std::vector<std::string>& job_ids,
                                                  const std::string& worker_id) {
  if (job_ids.empty()) return std::vector<bool>{};
  // One timestamp serves the whole batch, however long the wait for the writer.
  const std::int64_t now = now_ms();
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout_writer());
  return sqlite::run_transaction(*connection, sqlite::TxMode::Immediate, [&]() -> Result<std::vector<bool>> {
    std::vector<bool> recorded;
    for (const auto& job_id : job_ids) {
      // A refused duplicate undoes just its own insert and the transaction goes on. If b is
      // already claimed, the ids a, b, a give true, false, false.
      DROVEK_TRY_ASSIGN(const bool fresh, insert_claim(*connection, job_id, worker_id, now));
      recorded.push_back(fresh);
    }
    return recorded;
  });
}

Status sqlite_release_execution_claim(const SqliteBackend& backend, const std::string& job_id,
                                      const std::optional<std::string>& namespace_) {
  if (namespace_) {
    DROVEK_TRY_ASSIGN(auto job, sqlite_get_job(backend, job_id, namespace_));
    // Reports success though the claim, if there is one, stays in place.
    if (!job) return {};
  }
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout_writer());
  // Deletes by job id whichever worker holds the claim; having none to delete is also success.
  DROVEK_TRY(connection->execute(sql::delete_execution_claims_by_job(sqlite::kDialect, job_id)));
  return {};
}

Result<bool> sqlite_reclaim_execution(const SqliteBackend& backend, const std::string& job_id,
                                      const std::string& expected_worker, const std::string& new_worker) {
  const std::int64_t now = now_ms();
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout_writer());
  // The expected worker is tested in the same UPDATE that writes the new one, so of two workers
  // reclaiming from the same holder just one sees a changed row.
  DROVEK_TRY_ASSIGN(const std::int64_t changed,
                    connection->execute(sql::update_execution_claims_reclaim(sqlite::kDialect, job_id,
                                                                             expected_worker, new_worker, now)));
  return changed > 0;
}

Result<std::uint64_t> sqlite_purge_execution_claims(const SqliteBackend& backend, std::int64_t cutoff) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  DROVEK_TRY_ASSIGN(const std::int64_t deleted,
                    connection->execute(sql::delete_execution_claims_claimed_before(sqlite::kDialect, cutoff)));
  return static_cast<std::uint64_t>(deleted);
}

}  // namespace drovek
