#include "core/storage/sql_common/jobs_unreadable.hpp"

#include "core/storage/sql_common/delete.hpp"
#include "core/storage/sql_common/job_columns.hpp"
#include "core/storage/sql_common/select.hpp"

namespace drovek::sql {

namespace j = schema::jobs;

SqlStatement select_jobs_unreadable(const std::string& queue, std::int64_t limit) {
  constexpr std::int32_t kFirstStatus = 0;
  constexpr std::int32_t kLastStatus = 5;
  return Select(j::table)
      .columns(job_listing_columns)
      .column(kJobRowId)
      // Each branch on its own, so that each is a range of the claim's
      // index: an OR of two status ranges under one queue would read all
      // of the queue's rows.
      .where(((eq(j::queue, queue) && lt(j::status, kFirstStatus)) ||
              (eq(j::queue, queue) && gt(j::status, kLastStatus))) ||
             ge(j::queue, Bytes{}))
      .limit(limit)
      .render(SqlDialect::Sqlite);
}

SqlStatement select_jobs_by_rowid(std::int64_t rowid) {
  return Select(j::table).columns(job_columns).where(eq(kJobRowId, rowid)).limit(1).render(SqlDialect::Sqlite);
}

SqlStatement delete_jobs_by_rowid(std::int64_t rowid) {
  return Delete(j::table).where(eq(kJobRowId, rowid)).render(SqlDialect::Sqlite);
}

}  // namespace drovek::sql
