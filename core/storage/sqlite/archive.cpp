#include "core/storage/sqlite/archive.hpp"

#include "core/storage/sqlite/job_statements.hpp"

namespace drovek {

Status sqlite_archive_job(sqlite::Connection& connection, const Job& job) {
  DROVEK_TRY(connection.execute(sqlite::stmt::insert_archived_jobs(job)));
  DROVEK_TRY(connection.execute(sqlite::stmt::delete_jobs_by_id(job.id)));
  return {};
}

}  // namespace drovek
