/*
 * Builds the paged SELECTs over live and archived jobs. The four filtered listings are thin calls
 * to `page` (offset) or `after` (keyset), which take the table's columns from a `ListedTable`, so
 * both tables are filtered and sorted by the same code. The two listings by completion are written
 * out separately because they sort on another column and filter by namespace only. In each keyset
 * listing the cursor and the ORDER BY must use the same pair of columns, or pages would skip or
 * repeat rows.
 */
#include "core/storage/sql_common/jobs_listing.hpp"

#include <span>

#include "core/storage/schema/tables.hpp"
#include "core/storage/sql_common/job_columns.hpp"
#include "core/storage/sql_common/keyset.hpp"
#include "core/storage/sql_common/select.hpp"

namespace drovek::sql {

namespace {

namespace j = schema::jobs;
namespace a = schema::archived_jobs;

// The columns a listing filters on; `jobs` and `archived_jobs` name them
// alike but each statement qualifies them with its own table.
struct ListedTable {
  const schema::TableDecl& table;
  // What the listing returns; the columns below serve only to filter, sort and place the cursor.
  std::span<const ColumnDecl> columns;
  // Breaks ties between jobs with the same created_at, which gives the pages a definite order.
  ColumnDecl id;
  ColumnDecl status;
  ColumnDecl queue;
  ColumnDecl task_name;
  ColumnDecl metadata;
  ColumnDecl error;
  ColumnDecl created_at;
  ColumnDecl namespace_;
};

// Initialised by position, so the entries must follow the field order of `ListedTable`. Most
// fields share one type: swapping two of them would still compile and would filter on the wrong
// column.
const ListedTable kJobs{j::table,    job_listing_columns, j::id,       j::status,     j::queue,
                        j::task_name, j::metadata,        j::error,    j::created_at, j::namespace_};
const ListedTable kArchived{a::table,    archived_job_listing_columns, a::id,       a::status,     a::queue,
                            a::task_name, a::metadata,                 a::error,    a::created_at, a::namespace_};

// Calls `make` only when there is a value, and otherwise yields an empty optional that adds no
// condition. Presence is what counts, not the value: a created_after of 0 still adds its bound.
template <class T, class Make>
std::optional<Condition> if_given(const std::optional<T>& value, Make make) {
  if (!value) return std::nullopt;
  return make(*value);
}

// Both creation bounds are inclusive: created_after 1000 with created_before 2000 keeps jobs
// created at exactly 1000 and at exactly 2000. A filter with nothing set adds no condition, so the
// listing covers the whole table.
Composed filters(const ListedTable& t, const JobFilter& f) {
  Composed condition;
  condition.add(if_given(f.status, [&](JobStatus s) { return eq(t.status, s); }))
      .add(if_given(f.queue, [&](const std::string& q) { return eq(t.queue, q); }))
      .add(if_given(f.task_name, [&](const std::string& n) { return eq(t.task_name, n); }))
      .add(if_given(f.metadata_like, [&](const std::string& text) { return contains(t.metadata, text); }))
      .add(if_given(f.error_like, [&](const std::string& text) { return contains(t.error, text); }))
      .add(if_given(f.created_after, [&](std::int64_t at) { return ge(t.created_at, at); }))
      .add(if_given(f.created_before, [&](std::int64_t at) { return le(t.created_at, at); }))
      .add(if_given(f.namespace_, [&](const std::string& ns) { return eq(t.namespace_, ns); }));
  return condition;
}

// No position means the first page, so no predicate is added. With both columns descending, a
// position of (1000, "b") continues with rows at 1000 whose id sorts below "b", then with rows
// below 1000.
std::optional<Condition> after_position(const ColumnDecl& sort_key, const ColumnDecl& id,
                                        const std::optional<PagePosition>& after) {
  if (!after) return std::nullopt;
  return keyset_after(sort_key, id, *after);
}

// The offset counts rows at the time of each read: if a newer job is stored between two pages, the
// rows shift down by one and the last row of the first page shows up again on the second.
SqlStatement page(const ListedTable& t, SqlDialect dialect, const JobFilter& filter, std::int64_t limit,
                  std::int64_t offset) {
  return Select(t.table)
      .columns(t.columns)
      .where(filters(t, filter))
      .order_by(keyset_order(t.created_at, t.id))
      .limit(limit)
      .offset(offset)
      .render(dialect);
}

// Continues from a row's values instead of a row count, so jobs stored at the top meanwhile do not
// shift the next page. The filter must stay the same from page to page for the listing to be
// continuous.
SqlStatement after(const ListedTable& t, SqlDialect dialect, const JobFilter& filter, std::int64_t limit,
                   const std::optional<PagePosition>& position) {
  return Select(t.table)
      .columns(t.columns)
      .where(filters(t, filter).add(after_position(t.created_at, t.id, position)))
      .order_by(keyset_order(t.created_at, t.id))
      .limit(limit)
      .render(dialect);
}

// Without a namespace the listing reaches the whole archive, not just the jobs that have none.
std::optional<Condition> archive_namespace(const std::optional<std::string>& namespace_) {
  return if_given(namespace_, [](const std::string& ns) { return eq(a::namespace_, ns); });
}

}  // namespace

SqlStatement select_jobs_page(SqlDialect dialect, const JobFilter& filter, std::int64_t limit, std::int64_t offset) {
  return page(kJobs, dialect, filter, limit, offset);
}

SqlStatement select_jobs_after(SqlDialect dialect, const JobFilter& filter, std::int64_t limit,
                               const std::optional<PagePosition>& position) {
  return after(kJobs, dialect, filter, limit, position);
}

SqlStatement select_archived_jobs_page(SqlDialect dialect, const JobFilter& filter, std::int64_t limit,
                                       std::int64_t offset) {
  return page(kArchived, dialect, filter, limit, offset);
}

SqlStatement select_archived_jobs_after(SqlDialect dialect, const JobFilter& filter, std::int64_t limit,
                                        const std::optional<PagePosition>& position) {
  return after(kArchived, dialect, filter, limit, position);
}

// Sorts on completed_at with the id as tie-breaker, so jobs finished in the same millisecond keep
// a stable order across offsets.
SqlStatement select_archived_jobs_by_completion_page(SqlDialect dialect, const std::optional<std::string>& namespace_,
                                                     std::int64_t limit, std::int64_t offset) {
  return Select(a::table)
      .columns(archived_job_listing_columns)
      .where(Composed().add(archive_namespace(namespace_)))
      .order_by(keyset_order(a::completed_at, a::id))
      .limit(limit)
      .offset(offset)
      .render(dialect);
}

// The position must come from a listing by completion. One taken from `select_archived_jobs_after`
// carries a created_at, which would be compared with completed_at here and start the page at the
// wrong place.
SqlStatement select_archived_jobs_by_completion_after(SqlDialect dialect,
                                                      const std::optional<std::string>& namespace_,
                                                      std::int64_t limit, const std::optional<PagePosition>& position) {
  return Select(a::table)
      .columns(archived_job_listing_columns)
      .where(Composed()
                 .add(archive_namespace(namespace_))
                 .add(after_position(a::completed_at, a::id, position)))
      .order_by(keyset_order(a::completed_at, a::id))
      .limit(limit)
      .render(dialect);
}

}  // namespace drovek::sql
