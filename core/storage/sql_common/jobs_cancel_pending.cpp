/*
 * Renders the move of Pending jobs from `jobs` to `archived_jobs` as cancelled, chosen either by
 * following dependencies down from a root job or by a list of ids. Each public function supplies
 * two callbacks, one for an opening WITH clause and one for the condition on `jobs`, and a shared
 * routine fits them into the dialect's form. PostgreSQL gets one statement that deletes and
 * inserts at once; SQLite gets a copy and then a delete. The statements must run in the order
 * returned, with no other write between them.
 */
#include "core/storage/sql_common/jobs_cancel_pending.hpp"

#include <functional>

#include "core/storage/job_state.hpp"
#include "core/storage/schema/statement_writer.hpp"
#include "core/storage/schema/tables.hpp"
#include "core/storage/sql_common/jobs_insert.hpp"

namespace drovek::sql {

namespace {

namespace a = schema::archived_jobs;
namespace d = schema::job_dependencies;
namespace j = schema::jobs;
using schema::StatementWriter;

// The opening clause defines this name and the choice of dependents reads from it, so both must
// use the same constant.
constexpr std::string_view kDownstream = "downstream";
constexpr std::string_view kMoved = "moved";

// Writes the rows' own choice: the condition on `jobs` after WHERE.
using Choice = std::function<void(StatementWriter&)>;

// The archive's columns, by name, as a list.
void write_archive_columns(StatementWriter& out) {
  // This list names the INSERT's columns and, on PostgreSQL, what the DELETE returns. The values
  // are written by a loop over the same array, which keeps names and values aligned.
  for (std::size_t i = 0; i < a::columns.size(); ++i) {
    if (i > 0) out.write(", ");
    out.write_identifier(a::columns[i].name);
  }
}

// The archive row made from a live row: what finishing the job as Cancelled
// changes, every other column as it stands.
void write_archive_values(StatementWriter& out, std::int64_t now, const std::string& error) {
  // Columns without a case below are copied by name, so each of them must exist under the same
  // name in `jobs`.
  for (std::size_t i = 0; i < a::columns.size(); ++i) {
    if (i > 0) out.write(", ");
    const std::string_view name = a::columns[i].name;
    if (name == a::status.name) {
      out.write(stored_status_text(job_move_rule(JobMove::CascadeCancel).to));
    } else if (name == a::completed_at.name) {
      out.write_bind(now);
    } else if (name == a::error.name) {
      out.write_bind(error);
    } else if (name == a::result_ttl_ms.name) {
      // Cuts a long time to live down to the cap and leaves a shorter one alone. A NULL stays
      // NULL, since NULL > cap is not true and the ELSE branch returns the column itself.
      const std::string cap = std::to_string(kMaxResultTtlMs);
      out.write("CASE WHEN ");
      out.write_identifier(name);
      out.write(" > " + cap + " THEN " + cap + " ELSE ");
      out.write_identifier(name);
      out.write(" END");
    } else {
      out.write_identifier(name);
    }
  }
}

// WITH RECURSIVE downstream(id) AS (the jobs waiting on the root, then the
// jobs waiting on those, ...); UNION keeps each id once, which ends cycles.
void write_downstream(StatementWriter& out, const std::string& root_id) {
  // If B waits on A and C waits on B, root A yields B first and then C. The root is not put in
  // itself and appears only when a cycle leads back to it. The walk reads dependencies alone, not
  // job status, so jobs below one that is no longer Pending are still reached.
  out.write("WITH RECURSIVE ");
  out.write_identifier(kDownstream);
  out.write("(");
  out.write_identifier(j::id.name);
  out.write(") AS (SELECT ");
  out.write_identifier(d::job_id.name);
  out.write(" FROM ");
  out.write_identifier(d::table.name);
  out.write(" WHERE ");
  out.write_identifier(d::depends_on_job_id.name);
  out.write(" = ");
  out.write_bind(root_id);
  out.write(" UNION SELECT ");
  out.write_column_ref(d::job_id);
  out.write(" FROM ");
  out.write_identifier(d::table.name);
  out.write(" JOIN ");
  out.write_identifier(kDownstream);
  out.write(" ON ");
  out.write_column_ref(d::depends_on_job_id);
  out.write(" = ");
  out.write_identifier(kDownstream);
  out.write(".");
  out.write_identifier(j::id.name);
  out.write(") ");
}

// "jobs" WHERE <choice> AND status = Pending
void write_pending_choice(StatementWriter& out, const Choice& choice) {
  out.write_identifier(j::table.name);
  out.write(" WHERE ");
  choice(out);
  out.write(" AND ");
  out.write_identifier(j::status.name);
  // Keeps the move to jobs that have not started: a chosen job in another status stays in `jobs`
  // untouched.
  out.write(" = " + stored_status_text(required_status(JobMove::CascadeCancel)));
}

// Writes the WITH clause the choice needs, if any; whether it wrote one.
using Opening = std::function<bool(StatementWriter&)>;

// Whether the move's last statement answers the ids it moved.
enum class MovedIds { Silent, Returned };

void write_returning_id(StatementWriter& out, MovedIds moved) {
  if (moved == MovedIds::Silent) return;
  out.write(" RETURNING ");
  out.write_identifier(j::id.name);
}

// The callbacks run once per statement, so that each writer receives its own text and its own
// binds.
std::vector<SqlStatement> move_to_archive(SqlDialect dialect, const Opening& opening, const Choice& choice,
                                          std::int64_t now, const std::string& error, MovedIds moved) {
  if (dialect == SqlDialect::Postgres) {
    StatementWriter out(dialect);
    // The opening writes its clause before the separator is chosen: after an existing WITH the
    // next named query follows a comma, otherwise it needs the keyword itself.
    out.write(opening(out) ? ", " : "WITH ");
    out.write_identifier(kMoved);
    out.write(" AS (DELETE FROM ");
    write_pending_choice(out, choice);
    out.write(" RETURNING ");
    write_archive_columns(out);
    out.write(") INSERT INTO ");
    out.write_identifier(a::table.name);
    out.write(" (");
    write_archive_columns(out);
    out.write(") SELECT ");
    write_archive_values(out, now, error);
    out.write(" FROM ");
    out.write_identifier(kMoved);
    // The ids come from the INSERT here, so they are those of the rows that reached the archive.
    write_returning_id(out, moved);
    std::vector<SqlStatement> statements;
    statements.push_back(std::move(out).finish());
    return statements;
  }
  // Each statement makes the same choice over the same rows: nothing else
  // writes between them.
  StatementWriter copy(dialect);
  // The result is not needed, because INSERT follows directly whether or not a WITH clause was
  // written.
  opening(copy);
  copy.write("INSERT INTO ");
  copy.write_identifier(a::table.name);
  copy.write(" (");
  write_archive_columns(copy);
  copy.write(") SELECT ");
  write_archive_values(copy, now, error);
  copy.write(" FROM ");
  write_pending_choice(copy, choice);
  StatementWriter remove(dialect);
  // The dependency walk is done afresh for the delete, so the dependency rows must still be there
  // after the copy.
  opening(remove);
  remove.write("DELETE FROM ");
  write_pending_choice(remove, choice);
  // Only the delete reports ids; the copy before it returns no rows.
  write_returning_id(remove, moved);
  std::vector<SqlStatement> statements;
  statements.push_back(std::move(copy).finish());
  statements.push_back(std::move(remove).finish());
  return statements;
}

}  // namespace

std::vector<SqlStatement> cancel_pending_dependents(SqlDialect dialect, const std::string& root_id,
                                                    std::int64_t now, const std::string& error,
                                                    const std::optional<std::string>& namespace_) {
  const Opening opening = [&](StatementWriter& out) {
    write_downstream(out, root_id);
    return true;
  };
  const Choice choice = [&](StatementWriter& out) {
    out.write_identifier(j::id.name);
    out.write(" IN (SELECT ");
    out.write_identifier(j::id.name);
    out.write(" FROM ");
    out.write_identifier(kDownstream);
    out.write(")");
    // The namespace limits which jobs are moved, not the walk: a dependent in another namespace
    // stays, yet jobs behind it in the right namespace are still cancelled.
    if (namespace_) {
      out.write(" AND ");
      out.write_identifier(j::namespace_.name);
      out.write(" = ");
      out.write_bind(*namespace_);
    }
  };
  return move_to_archive(dialect, opening, choice, now, error, MovedIds::Silent);
}

// An empty `ids` moves nothing: ANY over an empty array is false, and SQLite accepts an empty IN
// list.
std::vector<SqlStatement> cancel_pending_jobs_by_ids(SqlDialect dialect, std::span<const std::string> ids,
                                                     std::int64_t now, const std::string& error) {
  const Opening opening = [](StatementWriter&) { return false; };
  const Choice choice = [&](StatementWriter& out) {
    out.write_identifier(j::id.name);
    // PostgreSQL binds the whole list as one array, so the text is the same for any number of ids.
    // SQLite binds each id: for three ids the copy has five binds, with `now` and `error` first,
    // and the delete has three.
    if (out.postgres()) {
      out.write(" = ANY(");
      out.write_bind(SqlTextArray(ids.begin(), ids.end()));
      out.write(")");
      return;
    }
    out.write(" IN (");
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) out.write(", ");
      out.write_bind(ids[i]);
    }
    out.write(")");
  };
  return move_to_archive(dialect, opening, choice, now, error, MovedIds::Returned);
}

}  // namespace drovek::sql
