/*
 * Renders the deletes by job id, binding the ids as parameters; order and batch size are left to
 * the caller.
 */
#include "core/storage/sql_common/jobs_delete.hpp"

#include <vector>

#include "core/storage/schema/tables.hpp"
#include "core/storage/sql_common/delete.hpp"

namespace drovek::sql {

namespace {

std::vector<Param> id_params(std::span<const std::string> ids) { return {ids.begin(), ids.end()}; }

}  // namespace

// No status is tested: the row goes whatever state it is in.
SqlStatement delete_jobs_by_id(SqlDialect dialect, const std::string& id) {
  namespace j = schema::jobs;
  return Delete(j::table).where(eq(j::id, id)).render(dialect);
}

SqlStatement delete_archived_jobs_by_ids(SqlDialect dialect, std::span<const std::string> ids) {
  namespace a = schema::archived_jobs;
  return Delete(a::table).where(in_list(a::id, id_params(ids))).render(dialect);
}

SqlStatement delete_job_dependencies_by_job_ids(SqlDialect dialect, std::span<const std::string> ids) {
  namespace d = schema::job_dependencies;
  // An edge between two purged jobs matches both lists but is one row, deleted once.
  return Delete(d::table)
      .where(in_list(d::job_id, id_params(ids)) || in_list(d::depends_on_job_id, id_params(ids)))
      .render(dialect);
}

}  // namespace drovek::sql
