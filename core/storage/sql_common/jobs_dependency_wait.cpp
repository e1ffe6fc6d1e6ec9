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
constexpr std::string_view kCompleted = "completed";
constexpr std::string_view kEdges = "edges";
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
  // UPDATE "jobs" SET "awaiting_deps" = "jobs"."awaiting_deps" - "completed"."edges"
  // FROM (SELECT "job_id", COUNT(*) AS "edges" FROM "job_dependencies"
  //       WHERE "depends_on_job_id" IN (...) GROUP BY "job_id") AS "completed"
  // WHERE "jobs"."id" = "completed"."job_id" AND "jobs"."awaiting_deps" > 0
  // [RETURNING "jobs"."awaiting_deps")
  //  SELECT pg_notify($n, '') FROM "released" WHERE "awaiting_deps" = 0 LIMIT 1]
  // The update runs whole whatever the select reads of it.
  StatementWriter out(dialect);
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
  write_aliased(out, kCompleted, kEdges);
  out.write(" FROM (SELECT ");
  out.write_column_ref(d::job_id);
  out.write(", COUNT(*) AS ");
  out.write_identifier(kEdges);
  out.write(" FROM ");
  out.write_identifier(d::table.name);
  out.write(" WHERE ");
  in_list(d::depends_on_job_id, std::vector<Param>(completed.begin(), completed.end())).write(out);
  out.write(" GROUP BY ");
  out.write_column_ref(d::job_id);
  out.write(") AS ");
  out.write_identifier(kCompleted);
  out.write(" WHERE ");
  out.write_column_ref(j::id);
  out.write(" = ");
  write_aliased(out, kCompleted, d::job_id.name);
  out.write(" AND ");
  out.write_column_ref(j::awaiting_deps);
  out.write(" > 0");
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
