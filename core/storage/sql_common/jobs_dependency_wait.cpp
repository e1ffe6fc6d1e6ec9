#include "core/storage/sql_common/jobs_dependency_wait.hpp"

#include "core/storage/job.hpp"
#include "core/storage/schema/tables.hpp"
#include "core/storage/schema/statement_writer.hpp"
#include "core/storage/sql_common/condition.hpp"

namespace drovek::sql {

namespace {

namespace a = schema::archived_jobs;
namespace d = schema::job_dependencies;
namespace j = schema::jobs;
using schema::StatementWriter;

constexpr std::string_view kEdge = "edge";
constexpr std::string_view kDependency = "dependency";

void write_aliased(StatementWriter& out, std::string_view alias, std::string_view column) {
  out.write_identifier(alias);
  out.write(".");
  out.write_identifier(column);
}

// EXISTS (an edge of the job to a row of `table` that is not Complete).
// Both tables keep the status under the same name.
void write_unfinished_in(StatementWriter& out, std::string_view table, std::string_view job_id) {
  static_assert(a::status.name == j::status.name && a::id.name == j::id.name);
  out.write("EXISTS (SELECT 1 FROM ");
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
  out.write(job_id);
  out.write(" AND ");
  write_aliased(out, kDependency, j::status.name);
  out.write(" <> " + std::to_string(static_cast<int>(JobStatus::Complete)) + ")");
}

// "jobs"."awaiting_deps" AND "jobs"."id" IN (the jobs waiting on `completed`)
void write_waiting_dependents(StatementWriter& out, std::span<const std::string> completed) {
  out.write_column_ref(j::awaiting_deps);
  out.write(" AND ");
  out.write_column_ref(j::id);
  out.write(" IN (SELECT ");
  out.write_column_ref(d::job_id);
  out.write(" FROM ");
  out.write_identifier(d::table.name);
  out.write(" WHERE ");
  in_list(d::depends_on_job_id, std::vector<Param>(completed.begin(), completed.end())).write(out);
  out.write(")");
}

// UPDATE "jobs" SET "awaiting_deps" = TRUE|FALSE WHERE
void write_set_awaiting(StatementWriter& out, bool awaiting) {
  out.write("UPDATE ");
  out.write_identifier(j::table.name);
  out.write(" SET ");
  out.write_identifier(j::awaiting_deps.name);
  out.write(awaiting ? " = TRUE WHERE " : " = FALSE WHERE ");
}

std::string column_ref(SqlDialect dialect, const schema::ColumnDecl& column) {
  StatementWriter out(dialect);
  out.write_column_ref(column);
  return std::move(out).finish().text;
}

// Holds while the job whose id the SQL text `job_id` names waits for a
// dependency; no binds, so the migration's backfill can use it too.
void write_unfinished_dependency(StatementWriter& out, std::string_view job_id) {
  out.write("(");
  write_unfinished_in(out, j::table.name, job_id);
  out.write(" OR ");
  write_unfinished_in(out, a::table.name, job_id);
  out.write(")");
}

}  // namespace

std::vector<SqlStatement> release_waiting_dependents(SqlDialect dialect, std::span<const std::string> completed) {
  std::vector<SqlStatement> statements;
  if (dialect == SqlDialect::Postgres) {
    StatementWriter lock(dialect);
    lock.write("SELECT ");
    lock.write_column_ref(j::id);
    lock.write(" FROM ");
    lock.write_identifier(j::table.name);
    lock.write(" WHERE ");
    write_waiting_dependents(lock, completed);
    lock.write(" ORDER BY ");
    lock.write_column_ref(j::id);
    lock.write(" FOR UPDATE");
    statements.push_back(std::move(lock).finish());
  }
  // A statement of its own after the lock: on PostgreSQL it reads the
  // dependencies in a snapshot taken once the lock is held.
  StatementWriter release(dialect);
  write_set_awaiting(release, false);
  write_waiting_dependents(release, completed);
  release.write(" AND NOT ");
  write_unfinished_dependency(release, column_ref(dialect, j::id));
  statements.push_back(std::move(release).finish());
  return statements;
}

std::string awaiting_deps_backfill(SqlDialect dialect) {
  StatementWriter out(dialect);
  write_set_awaiting(out, true);
  out.write_column_ref(j::status);
  out.write(" = " + std::to_string(static_cast<int>(JobStatus::Pending)) + " AND ");
  write_unfinished_dependency(out, column_ref(dialect, j::id));
  return std::move(out).finish().text;
}

}  // namespace drovek::sql
