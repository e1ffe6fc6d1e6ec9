/*
 * Writes the job to the archive, then deletes its live row by id; a failed insert returns first,
 * before the delete is tried.
 */
#include "core/storage/sqlite/archive.hpp"

#include "core/storage/sql_common/jobs_delete.hpp"
#include "core/storage/sql_common/jobs_insert.hpp"
#include "core/storage/sqlite/dialect.hpp"

namespace drovek {

Status sqlite_archive_job(sqlite::Connection& connection, const Job& job) {
  DROVEK_TRY(connection.execute(sql::insert_archived_jobs(sqlite::kDialect, job)));
  DROVEK_TRY(connection.execute(sql::delete_jobs_by_id(sqlite::kDialect, job.id)));
  return {};
}

}  // namespace drovek
