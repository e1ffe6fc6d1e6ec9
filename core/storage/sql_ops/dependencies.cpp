/*
 * Keeps the edges between jobs and the jobs that wait for them in step. check_dependency decides
 * at store time whether an edge counts as unfinished, release_waiting_dependents takes edges off
 * once jobs complete, and cascade_dependents cancels what can no longer run. These three work on
 * the caller's connection, so their effects stand or fall with the caller's transaction. The two
 * edge listings lease a connection of their own and only read.
 */
#include "core/storage/sql_ops/dependencies.hpp"

#include <fmt/format.h>

#include "core/storage/job_state.hpp"
#include "core/storage/sql_common/job_rows.hpp"
#include "core/storage/sql_common/jobs_cancel_pending.hpp"
#include "core/storage/sql_common/jobs_dependency_wait.hpp"
#include "core/storage/sql_common/jobs_select.hpp"
#include "core/storage/sql_ops/chunks.hpp"
#include "core/storage/sql_ops/jobs_read.hpp"

namespace drovek::sql_ops {

namespace {

CoreError dependency_not_found() {
  return {ErrorKind::DependencyNotFound, "dependency not found or already dead/cancelled"};
}

using EdgeSelect = SqlStatement (*)(SqlDialect, const std::string&);

// Both listings run through here and differ only in the statement builder passed as `select`.
// Without a namespace the job itself is not looked up, and its edges are returned as stored.
Result<std::vector<std::string>> edge_ids(sql::ConnectionPool& pool, const std::string& job_id,
                                          const std::optional<std::string>& namespace_, EdgeSelect select) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  if (namespace_) {
    // The edges are fetched by job id alone, so visibility is settled first by loading the job.
    // The same connection serves both reads.
    DROVEK_TRY_ASSIGN(auto job, load_job(*connection, job_id, namespace_));
    if (!job) return std::vector<std::string>{};
  }
  return connection->query_texts(select(connection->dialect(), job_id));
}

}  // namespace

Result<bool> check_dependency(sql::Connection& connection, const std::string& dependency_id,
                              const std::optional<std::string>& namespace_) {
  const SqlDialect dialect = connection.dialect();
  DROVEK_TRY_ASSIGN(auto live, connection.query_one<Job>(sql::select_jobs_dependency_held(dialect, dependency_id),
                                                         sql::job_from_listing_row));
  if (live) {
    // A live row can already be Complete while it awaits its move to the archive. For example, in
    // the same namespace Pending gives true, Complete gives false, and Dead or Cancelled gives the
    // error.
    const bool can_complete = live->status != JobStatus::Dead && live->status != JobStatus::Cancelled;
    if (can_complete && live->namespace_ == namespace_) return live->status != JobStatus::Complete;
    return dependency_not_found();
  }
  // Reached only when no live row was found. The archive holds cancelled jobs as well as completed
  // ones, so finding a row is not enough: its status must be Complete and its namespace must match
  // exactly, an absent one matching only an absent one.
  DROVEK_TRY_ASSIGN(auto archived, connection.query_one<Job>(sql::select_archived_jobs_by_id(dialect, dependency_id),
                                                             sql::archived_job_from_row));
  if (archived && archived->status == JobStatus::Complete && archived->namespace_ == namespace_) return false;
  return dependency_not_found();
}

Status release_waiting_dependents(sql::Connection& connection, std::span<const std::string> completed) {
  // Read once for all chunks. It is passed into the statement itself, so the release and its
  // announcement need no separate step here.
  const std::optional<std::string> channel = connection.change_channel();
  return for_each_chunk(completed, [&](std::span<const std::string> chunk) -> Status {
    return connection.execute_deferred(sql::release_waiting_dependents(connection.dialect(), chunk, channel));
  });
}

Status cascade_dependents(sql::Connection& connection, const std::string& root_id, std::string_view reason,
                          std::int64_t now, const std::optional<std::string>& namespace_) {
  // Walked and moved on the server: a wide fan-out costs a statement or two,
  // not round trips per dependent. Only those still Pending move: one
  // claimed meanwhile is running and is left alone.
  const std::string error = fmt::format("{}: {}", reason, root_id);
  // The statements run in the order they were built, and the first failure stops the rest and goes
  // back to the caller.
  for (const SqlStatement& statement :
       sql::cancel_pending_dependents(connection.dialect(), root_id, now, error, namespace_)) {
    DROVEK_TRY(connection.execute(statement));
  }
  return {};
}

Result<std::vector<std::string>> get_dependencies(sql::ConnectionPool& pool, const std::string& job_id,
                                                  const std::optional<std::string>& namespace_) {
  return edge_ids(pool, job_id, namespace_, &sql::select_job_dependencies_by_job);
}

Result<std::vector<std::string>> get_dependents(sql::ConnectionPool& pool, const std::string& job_id,
                                                const std::optional<std::string>& namespace_) {
  return edge_ids(pool, job_id, namespace_, &sql::select_job_dependencies_by_dependency);
}

}  // namespace drovek::sql_ops
