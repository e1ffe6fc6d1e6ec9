#include "core/storage/sql_common/jobs_dependency_wait.hpp"

#include "core/storage/job.hpp"
#include "core/storage/schema/statement_writer.hpp"
#include "core/storage/schema/tables.hpp"
#include "core/storage/sql_common/change_notice.hpp"
#include "core/storage/sql_common/condition.hpp"

namespace drovek::sql {

namespace {

namespace a = schema::archived_jobs;
namespace d = schema::job_dependencies;
namespace j = schema::jobs;
using schema::StatementWriter;

constexpr std::string_view kEdge = "edge";
constexpr std::string_view kDependency = "dependency";
constexpr std::string_view kReleased = "released";

void write_aliased(StatementWriter& out, std::string_view alias, std::string_view column) {
  out.write_identifier(alias);
  out.write(".");
  out.write_identifier(column);
}

// (SELECT COUNT(*) FROM the job's edges to rows of `table` that are not
// Complete). Both tables keep the status under the same name.
void write_unfinished_count_in(StatementWriter& out, std::string_view table) {
  static_assert(a::status.name == j::status.name && a::id.name == j::id.name);
  out.write("(SELECT COUNT(*) FROM ");
  out.write_identifier(d::table.name);
  out.write(" AS ");
  out.write_identifier(kEdge);
  out.write(" JOIN ");
  out.write_identifier(table);
  out.write(" AS ");
  out.write_identifier(kDependency);
  out.write(" ON ");
  write_aliased(out, kDependency, j::id.name);
  out.write(" = ");
  write_aliased(out, kEdge, d::depends_on_job_id.name);
  out.write(" WHERE ");
  write_aliased(out, kEdge, d::job_id.name);
  out.write(" = ");
  out.write_column_ref(j::id);
  out.write(" AND ");
  write_aliased(out, kDependency, j::status.name);
  out.write(" <> " + std::to_string(static_cast<int>(JobStatus::Complete)) + ")");
}

}  // namespace

SqlStatement release_waiting_dependents(SqlDialect dialect, std::span<const std::string> completed,
                                        const std::optional<std::string>& announce_on) {
  // [WITH "released" AS (]
  // UPDATE "jobs" SET "awaiting_deps" = "jobs"."awaiting_deps" - (edges)
  // WHERE "jobs"."id" = ANY(ARRAY(SELECT "job_id" FROM "job_dependencies"
  //                               WHERE "depends_on_job_id" IN (...)))
  //   AND "jobs"."awaiting_deps" >= (edges)
  // [RETURNING "jobs"."awaiting_deps")
  //  SELECT pg_notify($n, '') FROM "released" WHERE "awaiting_deps" = 0 LIMIT 1]
  // where (edges) is (SELECT COUNT(*) FROM "job_dependencies" WHERE
  //   "job_dependencies"."job_id" = "jobs"."id" AND "depends_on_job_id" IN (...)),
  // and SQLite reads the dependents' ids with a plain IN (SELECT ...).
  //
  // The dependents are reached by their keys only, whatever the statistics
  // say: joined to their edges, a planner that believes the table empty
  // walks every waiting job on every completion. So the guard that keeps a
  // count from going below zero compares it with the edges rather than
  // with 0, which an index would offer to serve. The update runs whole
  // whatever the select reads of it.
  const std::vector<Param> ids(completed.begin(), completed.end());
  StatementWriter out(dialect);
  auto write_edges = [&] {
    out.write("(SELECT COUNT(*) FROM ");
    out.write_identifier(d::table.name);
    out.write(" WHERE ");
    out.write_column_ref(d::job_id);
    out.write(" = ");
    out.write_column_ref(j::id);
    out.write(" AND ");
    in_list(d::depends_on_job_id, ids).write(out);
    out.write(")");
  };
  if (announce_on) {
    out.write("WITH ");
    out.write_identifier(kReleased);
    out.write(" AS (");
  }
  out.write("UPDATE ");
  out.write_identifier(j::table.name);
  out.write(" SET ");
  out.write_identifier(j::awaiting_deps.name);
  out.write(" = ");
  out.write_column_ref(j::awaiting_deps);
  out.write(" - ");
  write_edges();
  out.write(" WHERE ");
  out.write_column_ref(j::id);
  // An array read once before the update, which PostgreSQL can only look
  // up through the primary key.
  out.write(out.postgres() ? " = ANY(ARRAY(SELECT " : " IN (SELECT ");
  out.write_column_ref(d::job_id);
  out.write(" FROM ");
  out.write_identifier(d::table.name);
  out.write(" WHERE ");
  in_list(d::depends_on_job_id, ids).write(out);
  out.write(out.postgres() ? ")) AND " : ") AND ");
  out.write_column_ref(j::awaiting_deps);
  out.write(" >= ");
  write_edges();
  if (announce_on) {
    out.write(" RETURNING ");
    out.write_column_ref(j::awaiting_deps);
    out.write(") SELECT ");
    write_notify_call(out, *announce_on);
    out.write(" FROM ");
    out.write_identifier(kReleased);
    out.write(" WHERE ");
    out.write_identifier(j::awaiting_deps.name);
    out.write(" = 0 LIMIT 1");
  }
  return std::move(out).finish();
}

std::string awaiting_deps_backfill(SqlDialect dialect) {
  StatementWriter out(dialect);
  out.write("UPDATE ");
  out.write_identifier(j::table.name);
  out.write(" SET ");
  out.write_identifier(j::awaiting_deps.name);
  out.write(" = ");
  write_unfinished_count_in(out, j::table.name);
  out.write(" + ");
  write_unfinished_count_in(out, a::table.name);
  out.write(" WHERE ");
  out.write_column_ref(j::status);
  out.write(" = " + std::to_string(static_cast<int>(JobStatus::Pending)) + " AND ");
  out.write_column_ref(j::has_deps);
  return std::move(out).finish().text;
}

}  // namespace drovek::sql
