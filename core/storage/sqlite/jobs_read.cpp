/*
 * Reads jobs and job counts without changing anything, each call on one pooled connection. A
 * lookup or a queue's counts take two steps, the live table and then the archive, and in both
 * cases that order matters. Database errors leave through the result, while a missing job is an
 * empty optional.
 */
#include "core/storage/sqlite/jobs_read.hpp"

#include "core/storage/sql_common/jobs_select.hpp"
#include "core/storage/sql_common/jobs_count.hpp"
#include "core/storage/sqlite/dialect.hpp"
#include "core/storage/sqlite/job_rows.hpp"

namespace drovek {

namespace {

// Returns the address of the counter for a stored status number, so one row handler can fill any
// of the fields. A number outside 0 to 5 gives null, and the caller then skips the row.
std::int64_t* count_of(QueueStats& stats, std::int64_t status) {
  switch (status) {
    case 0: return &stats.pending;
    case 1: return &stats.running;
    case 2: return &stats.completed;
    case 3: return &stats.failed;
    case 4: return &stats.dead;
    case 5: return &stats.cancelled;
    default: return nullptr;
  }
}

}  // namespace

Result<std::optional<Job>> sqlite_get_job(const SqliteBackend& backend, const std::string& job_id,
                                          const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  // Live first: archiving writes the archive row and deletes the live one in
  // one transaction, so reading in this order cannot miss a job.
  DROVEK_TRY_ASSIGN(auto job, connection->query_one<Job>(sql::select_jobs_by_id(sqlite::kDialect, job_id), sqlite::job_from_row));
  // Assigns to the outer `job`, so after this block it holds the live row, the archived row or
  // nothing.
  if (!job) {
    DROVEK_TRY_ASSIGN(job, connection->query_one<Job>(sql::select_archived_jobs_by_id(sqlite::kDialect, job_id),
                                                      sqlite::archived_job_from_row));
  }
  // Compares two optionals, so a job without a namespace differs from any requested one. The check
  // runs after the lookup by id, which itself ignores namespaces.
  if (job && namespace_ && job->namespace_ != namespace_) return std::optional<Job>{};
  return job;
}

Result<QueueStats> sqlite_stats_by_queue(const SqliteBackend& backend, const std::string& queue,
                                         const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  QueueStats stats;
  // The archive's count of a status replaces the live one (a finished job
  // left in the live table is not counted twice).
  const auto apply = [&](const sqlite::Row& row) -> Status {
    // Assigns instead of adding: with 2 completed rows live and 5 archived, the result is 5. A
    // status absent from the archive's rows keeps its live count.
    if (std::int64_t* count = count_of(stats, row.int64(0))) *count = row.int64(1);
    return {};
  };
  // Must run before the archive query, since the later of the two assignments wins.
  DROVEK_TRY(connection->query(sql::count_jobs_by_status(sqlite::kDialect, queue, namespace_), apply));
  DROVEK_TRY(connection->query(sql::count_archived_jobs_by_status(sqlite::kDialect, queue, namespace_), apply));
  return stats;
}

Result<std::int64_t> sqlite_count_running_by_task(const SqliteBackend& backend, const std::string& task_name,
                                                  const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  DROVEK_TRY_ASSIGN(auto count,
                    connection->query_one<std::int64_t>(
                        sql::count_jobs_running_by_task(sqlite::kDialect, task_name, namespace_),
                        [](const sqlite::Row& row) { return row.int64(0); }));
  return count.value_or(0);
}

}  // namespace drovek
