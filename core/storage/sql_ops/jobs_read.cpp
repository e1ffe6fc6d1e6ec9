#include "core/storage/sql_ops/jobs_read.hpp"

#include "core/storage/sql_common/job_rows.hpp"
#include "core/storage/sql_common/jobs_count.hpp"
#include "core/storage/sql_common/jobs_select.hpp"

namespace drovek::sql_ops {

namespace {

// A stored status outside the known ones is left out of the counts.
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

Result<std::optional<Job>> load_job(sql::Connection& connection, const std::string& job_id, NamespaceRef namespace_) {
  // Live first: archiving writes the archive row and deletes the live one in
  // one transaction, so reading in this order cannot miss a job.
  DROVEK_TRY_ASSIGN(auto job,
                    connection.query_one<Job>(sql::select_jobs_by_id(connection.dialect(), job_id), sql::job_from_row));
  if (!job) {
    DROVEK_TRY_ASSIGN(job, connection.query_one<Job>(sql::select_archived_jobs_by_id(connection.dialect(), job_id),
                                                     sql::archived_job_from_row));
  }
  if (job && namespace_ && job->namespace_ != namespace_) return std::optional<Job>{};
  return job;
}

Result<std::optional<Job>> get_job(sql::ConnectionPool& pool, const std::string& job_id, NamespaceRef namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  return load_job(*connection, job_id, namespace_);
}

Result<QueueStats> stats_by_queue(sql::ConnectionPool& pool, const std::string& queue, NamespaceRef namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  QueueStats stats;
  // The archive's count of a status replaces the live one (a finished job
  // left in the live table is not counted twice).
  const auto apply = [&](const sql::Row& row) -> Status {
    if (std::int64_t* count = count_of(stats, row.int64(0))) *count = row.int64(1);
    return {};
  };
  const SqlDialect dialect = connection->dialect();
  DROVEK_TRY(connection->query(sql::count_jobs_by_status(dialect, queue, namespace_), apply));
  DROVEK_TRY(connection->query(sql::count_archived_jobs_by_status(dialect, queue, namespace_), apply));
  return stats;
}

Result<std::int64_t> count_running_by_task(sql::ConnectionPool& pool, const std::string& task_name,
                                           NamespaceRef namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  DROVEK_TRY_ASSIGN(auto count, connection->query_one<std::int64_t>(
                                    sql::count_jobs_running_by_task(connection->dialect(), task_name, namespace_),
                                    [](const sql::Row& row) { return row.int64(0); }));
  return count.value_or(0);
}

}  // namespace drovek::sql_ops
