/*
 * Renders the insert of one failed attempt and the query that reads a job's attempts back. The
 * query selects the table's full column list, the same list the row reader in the header is built
 * on, so the two stay in step.
 */
#include "core/storage/sql_common/job_errors.hpp"

#include "core/storage/schema/tables.hpp"
#include "core/storage/sql_common/insert.hpp"
#include "core/storage/sql_common/select.hpp"

namespace drovek::sql {

namespace {
namespace e = schema::job_errors;
}  // namespace

SqlStatement insert_job_errors(SqlDialect dialect, const std::string& id, const std::string& job_id,
                               std::int32_t attempt, const std::string& error, std::int64_t failed_at) {
  return Insert(e::table)
      .row(InsertRow()
               .set(e::id, id)
               .set(e::job_id, job_id)
               .set(e::attempt, attempt)
               .set(e::error, error)
               .set(e::failed_at, failed_at))
      .render(dialect);
}

// Sorted by attempt number, not by `failed_at`, so clock changes do not reorder the history.
SqlStatement select_job_errors_by_job(SqlDialect dialect, const std::string& job_id) {
  return Select(e::table).columns(e::columns).where(eq(e::job_id, job_id)).order_by(asc(e::attempt)).render(dialect);
}

}  // namespace drovek::sql
