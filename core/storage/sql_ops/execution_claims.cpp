#include "core/storage/sql_ops/execution_claims.hpp"

#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_ops/jobs_read.hpp"
#include "core/time.hpp"

namespace drovek::sql_ops {

namespace {

// The claim table's primary key is the job id: a second claim is refused,
// by the statement itself where the dialect can say so, else by the key.
Result<bool> insert_claim(sql::Connection& connection, const std::string& job_id, const std::string& worker_id,
                          std::int64_t now) {
  auto inserted = connection.execute(sql::insert_execution_claims(connection.dialect(), job_id, worker_id, now));
  if (inserted.ok()) return *inserted > 0;
  if (connection.is_unique_violation(inserted.error())) return false;
  return std::move(inserted).error();
}

}  // namespace

Result<bool> claim_execution(sql::ConnectionPool& pool, const std::string& job_id, const std::string& worker_id) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Writer));
  return insert_claim(*connection, job_id, worker_id, now_ms());
}

Result<std::vector<bool>> claim_executions(sql::ConnectionPool& pool, const std::vector<std::string>& job_ids,
                                           const std::string& worker_id) {
  if (job_ids.empty()) return std::vector<bool>{};
  const std::int64_t now = now_ms();
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Writer));
  return sql::run_transaction(*connection, sql::TxKind::Write, [&]() -> Result<std::vector<bool>> {
    std::vector<bool> recorded;
    recorded.reserve(job_ids.size());
    for (const auto& job_id : job_ids) {
      DROVEK_TRY_ASSIGN(const bool fresh, insert_claim(*connection, job_id, worker_id, now));
      recorded.push_back(fresh);
    }
    return recorded;
  });
}

Status delete_execution_claim(sql::Connection& connection, const std::string& job_id) {
  DROVEK_TRY(connection.execute(sql::delete_execution_claims_by_job(connection.dialect(), job_id)));
  return {};
}

Status release_execution_claim(sql::ConnectionPool& pool, const std::string& job_id,
                               const std::optional<std::string>& namespace_) {
  if (namespace_) {
    DROVEK_TRY_ASSIGN(auto job, get_job(pool, job_id, namespace_));
    if (!job) return {};
  }
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Writer));
  return delete_execution_claim(*connection, job_id);
}

Result<bool> reclaim_execution(sql::ConnectionPool& pool, const std::string& job_id,
                               const std::string& expected_worker, const std::string& new_worker) {
  const std::int64_t now = now_ms();
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Writer));
  DROVEK_TRY_ASSIGN(const std::int64_t changed,
                    connection->execute(sql::update_execution_claims_reclaim(connection->dialect(), job_id,
                                                                             expected_worker, new_worker, now)));
  return changed > 0;
}

Result<std::uint64_t> purge_execution_claims(sql::ConnectionPool& pool, std::int64_t cutoff) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  DROVEK_TRY_ASSIGN(const std::int64_t deleted,
                    connection->execute(sql::delete_execution_claims_claimed_before(connection->dialect(), cutoff)));
  return static_cast<std::uint64_t>(deleted);
}

}  // namespace drovek::sql_ops
