/*
 * Copies finished jobs to the archive and deletes them from the live table in one transaction,
 * with one cutoff for both.
 */
#include "core/storage/sqlite/archive_sweep.hpp"

#include "core/storage/sql_common/jobs_archive_sweep.hpp"
#include "core/storage/sqlite/transaction.hpp"

namespace drovek {

Result<std::uint64_t> sqlite_archive_old_jobs(const SqliteBackend& backend, std::int64_t cutoff) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  return sqlite::run_transaction(*connection, sqlite::TxMode::Deferred, [&]() -> Result<std::uint64_t> {
    DROVEK_TRY_ASSIGN(const std::int64_t archived, connection->execute(sql::copy_finished_jobs_to_archive_sqlite(cutoff)));
    DROVEK_TRY(connection->execute(sql::delete_finished_jobs_sqlite(cutoff)));
    // Counts the copies, not the deletions: five finished jobs, two archived earlier, give 3.
    return static_cast<std::uint64_t>(archived);
  });
}

}  // namespace drovek
