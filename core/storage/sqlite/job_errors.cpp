/*
 * Appends one row to a job's error history, after a visibility check when a namespace is given.
 */
#include "core/storage/sqlite/job_errors.hpp"

#include "core/storage/sql_common/job_errors.hpp"
#include "core/storage/sqlite/dialect.hpp"
#include "core/storage/sqlite/jobs_read.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace drovek {

Status sqlite_record_job_error(const SqliteBackend& backend, const std::string& job_id, std::int32_t attempt,
                               const std::string& error, const std::optional<std::string>& namespace_) {
  if (namespace_) {
    DROVEK_TRY_ASSIGN(auto job, sqlite_get_job(backend, job_id, namespace_));
    // Success is returned although nothing was written, so the caller cannot tell the two apart.
    if (!job) return {};
  }
  const std::int64_t now = now_ms();
  // Version 7 UUIDs begin with a timestamp, so ids sort roughly by creation time.
  const std::string id = uuid_v7();
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout_writer());
  DROVEK_TRY(connection->execute(sql::insert_job_errors(sqlite::kDialect, id, job_id, attempt, error, now)));
  return {};
}

}  // namespace drovek
