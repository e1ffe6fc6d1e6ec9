/*
 * Looks jobs up by id across the live and archive tables, and counts the running jobs of a task.
 * load_job holds the lookup rule and works on a connection the caller already has, which lets it
 * take part in the caller's transaction. get_job and get_jobs lease a connection and pass through
 * it.
 */
#include "core/storage/sql_ops/jobs_read.hpp"

#include "core/storage/sql_common/job_rows.hpp"
#include "core/storage/sql_common/jobs_count.hpp"
#include "core/storage/sql_common/jobs_select.hpp"

namespace drovek::sql_ops {

Result<std::optional<Job>> load_job(sql::Connection& connection, const std::string& job_id, NamespaceRef namespace_) {
  // Live first: archiving writes the archive row and deletes the live one in
  // one transaction, so reading in this order cannot miss a job.
  DROVEK_TRY_ASSIGN(auto job,
                    connection.query_one<Job>(sql::select_jobs_by_id(connection.dialect(), job_id), sql::job_from_row));
  if (!job) {
    DROVEK_TRY_ASSIGN(job, connection.query_one<Job>(sql::select_archived_jobs_by_id(connection.dialect(), job_id),
                                                     sql::archived_job_from_row));
  }
  // The namespace is compared after the row is found, so a job of another namespace looks the same
  // to the caller as one that does not exist.
  if (job && namespace_ && job->namespace_ != namespace_) return std::optional<Job>{};
  return job;
}

Result<std::optional<Job>> get_job(sql::ConnectionPool& pool, const std::string& job_id, NamespaceRef namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  return load_job(*connection, job_id, namespace_);
}

Result<std::vector<std::optional<Job>>> get_jobs(sql::ConnectionPool& pool, const std::vector<std::string>& job_ids,
                                                 NamespaceRef namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  std::vector<std::optional<Job>> jobs;
  jobs.reserve(job_ids.size());
  for (const std::string& job_id : job_ids) {
    // An absent job fills its place with an empty optional, so the result lines up with `job_ids`:
    // for A, missing, C the middle entry is empty. A failed query ends the whole call.
    DROVEK_TRY_ASSIGN(auto job, load_job(*connection, job_id, namespace_));
    jobs.push_back(std::move(job));
  }
  return jobs;
}

Result<std::int64_t> count_running_by_task(sql::ConnectionPool& pool, const std::string& task_name,
                                           NamespaceRef namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  DROVEK_TRY_ASSIGN(auto count, connection->query_one<std::int64_t>(
                                    sql::count_jobs_running_by_task(connection->dialect(), task_name, namespace_),
                                    [](const sql::Row& row) { return row.int64(0); }));
  // Should the query yield no row, the count is taken as 0.
  return count.value_or(0);
}

}  // namespace drovek::sql_ops
