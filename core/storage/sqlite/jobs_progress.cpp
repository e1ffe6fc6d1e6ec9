/*
 * Stores a job's progress with a single UPDATE and uses the count of changed rows to tell success
 * from a missing job. The range is checked before a connection is borrowed, so bad input never
 * reaches the pool.
 */
#include "core/storage/sqlite/jobs_progress.hpp"

#include "core/storage/sql_common/jobs_update.hpp"
#include "core/storage/sqlite/dialect.hpp"
#include "core/storage/sqlite/errors.hpp"

namespace drovek {

Status sqlite_update_progress(const SqliteBackend& backend, const std::string& job_id, std::int32_t progress,
                              const std::optional<std::string>& namespace_) {
  if (progress < 0 || progress > 100) return CoreError::invalid_input("progress must be between 0 and 100");
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  DROVEK_TRY_ASSIGN(const std::int64_t changed,
                    connection->execute(sql::update_jobs_progress(sqlite::kDialect, job_id, progress, namespace_)));
  // The namespace is part of the statement too, so a job outside it ends here like an unknown id.
  if (changed == 0) return sqlite::job_not_found(job_id);
  return {};
}

}  // namespace drovek
