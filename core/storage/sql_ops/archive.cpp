/*
 * Moves finished jobs into the archive, either one job within the caller's transaction or all old
 * ones in a transaction of its own.
 */
#include "core/storage/sql_ops/archive.hpp"

#include "core/storage/sql_common/jobs_archive_sweep.hpp"
#include "core/storage/sql_common/jobs_delete.hpp"
#include "core/storage/sql_common/jobs_insert.hpp"

namespace drovek::sql_ops {

Status archive_job(sql::Connection& connection, const Job& job) {
  // A failed insert returns here, before the delete is issued.
  DROVEK_TRY(connection.execute_deferred(sql::insert_archived_jobs(connection.dialect(), job)));
  return connection.execute_deferred(sql::delete_jobs_by_id(connection.dialect(), job.id));
}

Result<std::uint64_t> archive_old_jobs(sql::ConnectionPool& pool, std::int64_t cutoff) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  return sql::run_transaction(*connection, sql::TxKind::Deferred, [&]() -> Result<std::uint64_t> {
    // The copy must come first, since it reads the rows the delete removes. Both use one cutoff
    // and one transaction.
    DROVEK_TRY_ASSIGN(const std::int64_t archived,
                      connection->execute(sql::copy_finished_jobs_to_archive(connection->dialect(), cutoff)));
    DROVEK_TRY(connection->execute(sql::delete_finished_jobs(connection->dialect(), cutoff)));
    return static_cast<std::uint64_t>(archived);
  });
}

}  // namespace drovek::sql_ops
