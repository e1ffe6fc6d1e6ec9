/*
 * Keeps the graph of jobs waiting for other jobs: it vets a new dependency, tells whether a job's
 * dependencies are done, lists the edges in either direction and walks them downstream. Functions
 * taking a connection work on the one the caller holds, so they can join its transaction; the two
 * listings check one out of the pool themselves. Job state is read from both the live and the
 * archived table.
 */
#include "core/storage/sqlite/dependencies.hpp"

#include "core/storage/sql_common/jobs_count.hpp"
#include <unordered_set>

#include "core/storage/sql_common/jobs_select.hpp"
#include "core/storage/sqlite/chunks.hpp"
#include "core/storage/sqlite/dialect.hpp"
#include "core/storage/sqlite/job_rows.hpp"
#include "core/storage/sqlite/jobs_read.hpp"

namespace drovek {

namespace {

CoreError dependency_not_found() {
  return {ErrorKind::DependencyNotFound, "dependency not found or already dead/cancelled"};
}

std::string text_column(const sqlite::Row& row) { return row.text(0); }

Result<std::vector<std::string>> edge_ids(const SqliteBackend& backend, const std::string& job_id,
                                          const std::optional<std::string>& namespace_, const SqlStatement& statement) {
  // Without a namespace the edges are read unchecked. With one, a job not visible there yields an
  // empty list, not an error.
  if (namespace_) {
    DROVEK_TRY_ASSIGN(auto job, sqlite_get_job(backend, job_id, namespace_));
    if (!job) return std::vector<std::string>{};
  }
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  return connection->query_all<std::string>(statement, text_column);
}

}  // namespace

Status sqlite_validate_dependencies(sqlite::Connection& connection, const std::string& dependency_id,
                                    const std::optional<std::string>& namespace_) {
  DROVEK_TRY_ASSIGN(auto live, connection.query_one<Job>(sql::select_jobs_by_id(sqlite::kDialect, dependency_id),
                                                         sqlite::job_from_row));
  // A live row settles the answer, so the archive is read only when there is none.
  if (live) {
    const bool can_complete = live->status != JobStatus::Dead && live->status != JobStatus::Cancelled;
    // The optionals are compared directly, so a caller without a namespace matches only a job
    // without one; here absence is no wildcard.
    if (can_complete && live->namespace_ == namespace_) return {};
    return dependency_not_found();
  }
  DROVEK_TRY_ASSIGN(auto archived, connection.query_one<Job>(sql::select_archived_jobs_by_id(sqlite::kDialect, dependency_id),
                                                             sqlite::archived_job_from_row));
  if (archived && archived->status == JobStatus::Complete && archived->namespace_ == namespace_) return {};
  return dependency_not_found();
}

Result<bool> sqlite_check_dependencies_complete(sqlite::Connection& connection, const std::string& job_id) {
  DROVEK_TRY_ASSIGN(auto ids, connection.query_all<std::string>(sql::select_job_dependencies_by_job(sqlite::kDialect, job_id),
                                                                text_column));
  // Sums the blocking rows of both tables over the chunks. With one dependency live and Running
  // and another archived as Complete, it ends at 1 and the result is false; with no dependencies
  // it stays 0 and the result is true.
  std::int64_t unfinished = 0;
  const auto count = [&](const SqlStatement& statement) -> Status {
    DROVEK_TRY_ASSIGN(auto n, connection.query_one<std::int64_t>(statement,
                                                                 [](const sqlite::Row& row) { return row.int64(0); }));
    unfinished += n.value_or(0);
    return {};
  };
  DROVEK_TRY(sqlite::for_each_chunk(ids, [&](std::span<const std::string> chunk) -> Status {
    DROVEK_TRY(count(sql::count_jobs_unfinished_by_ids(sqlite::kDialect, chunk)));
    return count(sql::count_archived_jobs_unfinished_by_ids(sqlite::kDialect, chunk));
  }));
  return unfinished == 0;
}

Result<std::vector<std::string>> sqlite_get_dependencies(const SqliteBackend& backend, const std::string& job_id,
                                                         const std::optional<std::string>& namespace_) {
  return edge_ids(backend, job_id, namespace_, sql::select_job_dependencies_by_job(sqlite::kDialect, job_id));
}

Result<std::vector<std::string>> sqlite_get_dependents(const SqliteBackend& backend, const std::string& job_id,
                                                       const std::optional<std::string>& namespace_) {
  return edge_ids(backend, job_id, namespace_,
                  sql::select_job_dependencies_by_dependency(sqlite::kDialect, job_id));
}

Result<std::vector<std::string>> sqlite_collect_dependents(sqlite::Connection& connection, const std::string& root) {
  std::vector<std::string> order{root};
  // Holding root from the start keeps a cycle that leads back to it from listing it again.
  std::unordered_set<std::string> seen{root};
  // `order` grows while it is walked; the visited set ends cycles.
  for (std::size_t next = 0; next < order.size(); ++next) {
    // A copy, because the callback appends to order and a reallocation would leave a reference
    // dangling.
    const std::string current = order[next];
    DROVEK_TRY(connection.query(sql::select_job_dependencies_by_dependency(sqlite::kDialect, current),
                                [&](const sqlite::Row& row) -> Status {
                                  std::string id = row.text(0);
                                  if (seen.insert(id).second) order.push_back(std::move(id));
                                  return {};
                                }));
  }
  // Root sits at index 0. If B and C wait for A, and D for both, the walk from A gives A, B, C, D
  // and returns B, C, D.
  order.erase(order.begin());
  return order;
}

}  // namespace drovek
