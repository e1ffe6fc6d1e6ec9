/*
 * Renders a listing statement for the dialect of a leased connection, runs it and maps the rows to
 * jobs. The status in the filter picks the table; when there is none, live and archived rows are
 * read one after the other, joined, sorted in memory and cut to the page. Pages by offset need
 * both tables read from their start, while pages by position start both at the same row. The
 * listings by completion read the archive alone, so the order and cut of their statement stand as
 * they are.
 */
#include "core/storage/sql_ops/listings.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#include "core/storage/sql_common/job_rows.hpp"
#include "core/storage/sql_common/jobs_listing.hpp"

namespace drovek::sql_ops {

namespace {

enum class Tables { Live, Archived, Both };

// Pending and Running jobs are live; every finished status is archived.
Tables tables_for(const std::optional<JobStatus>& status) {
  if (!status) return Tables::Both;
  return *status == JobStatus::Pending || *status == JobStatus::Running ? Tables::Live : Tables::Archived;
}

using Render = std::function<SqlStatement(SqlDialect)>;

// One statement on a connection of its own; the rows of `jobs`, or of
// `archived_jobs`, which keep no has_deps or debounce_key.
Result<std::vector<Job>> read(sql::ConnectionPool& pool, const Render& render, bool archived) {
  // The dialect is known only once a connection is leased, so callers pass a function that builds
  // the statement. It runs before this returns, which is why their lambdas can capture arguments
  // by reference.
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  const SqlStatement statement = render(connection->dialect());
  if (archived) return connection->query_all<Job>(statement, sql::archived_job_from_listing_row);
  return connection->query_all<Job>(statement, sql::job_from_listing_row);
}

Result<std::vector<Job>> read_live(sql::ConnectionPool& pool, const Render& render) {
  return read(pool, render, false);
}

Result<std::vector<Job>> read_archived(sql::ConnectionPool& pool, const Render& render) {
  return read(pool, render, true);
}

// The live rows first, then the archived ones.
std::vector<Job> concatenated(std::vector<Job> live, std::vector<Job> archived) {
  live.insert(live.end(), std::make_move_iterator(archived.begin()), std::make_move_iterator(archived.end()));
  return live;
}

// Adds two row counts and stops at the largest 64-bit value instead of overflowing: that maximum
// plus 10 stays the maximum. Only a positive `b` can push the sum past the upper end, so only that
// case is checked.
std::int64_t saturating_sum(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

}  // namespace

Result<std::vector<Job>> list_jobs(sql::ConnectionPool& pool, const JobFilter& filter, std::int64_t limit,
                                   std::int64_t offset) {
  const Tables tables = tables_for(filter.status);
  // With a status, one table holds every match, so the statement applies limit and offset itself.
  if (tables == Tables::Live) {
    return read_live(pool, [&](SqlDialect d) { return sql::select_jobs_page(d, filter, limit, offset); });
  }
  if (tables == Tables::Archived) {
    return read_archived(pool, [&](SqlDialect d) { return sql::select_archived_jobs_page(d, filter, limit, offset); });
  }
  // Both tables up to the end of the wanted page, then the page of the
  // merged list.
  const std::int64_t wanted = std::max<std::int64_t>(saturating_sum(limit, offset), 0);
  // For limit 20 and offset 40 each table gives its first 60 rows. The offset cannot go into the
  // statements: how many of the 40 skipped rows come from which table is known only after the
  // merge.
  DROVEK_TRY_ASSIGN(auto live,
                    read_live(pool, [&](SqlDialect d) { return sql::select_jobs_page(d, filter, wanted, 0); }));
  DROVEK_TRY_ASSIGN(auto archived, read_archived(pool, [&](SqlDialect d) {
                      return sql::select_archived_jobs_page(d, filter, wanted, 0);
                    }));
  std::vector<Job> jobs = concatenated(std::move(live), std::move(archived));
  // The sort has to be stable: ids are not compared, so equal creation times keep the live-first
  // order of the joined list and the order each statement returned.
  std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.created_at > b.created_at; });
  const auto count = static_cast<std::int64_t>(jobs.size());
  // Both ends are held within the merged rows. With limit 20, offset 40 and 50 rows the page is
  // rows 40 up to 50, ten jobs; with offset 70 both ends become 50 and the page is empty. A
  // negative offset counts as 0, a negative limit as 0 jobs.
  const std::int64_t start = std::min(std::max<std::int64_t>(offset, 0), count);
  const std::int64_t end = std::min(saturating_sum(start, std::max<std::int64_t>(limit, 0)), count);
  return std::vector<Job>(std::make_move_iterator(jobs.begin() + start), std::make_move_iterator(jobs.begin() + end));
}

Result<std::vector<Job>> list_jobs_after(sql::ConnectionPool& pool, const JobFilter& filter, std::int64_t limit,
                                         const std::optional<PagePosition>& after) {
  if (limit < 1) return std::vector<Job>{};
  const Tables tables = tables_for(filter.status);
  std::vector<Job> live;
  std::vector<Job> archived;
  if (tables != Tables::Archived) {
    DROVEK_TRY_ASSIGN(live,
                      read_live(pool, [&](SqlDialect d) { return sql::select_jobs_after(d, filter, limit, after); }));
  }
  if (tables != Tables::Live) {
    DROVEK_TRY_ASSIGN(archived, read_archived(pool, [&](SqlDialect d) {
                        return sql::select_archived_jobs_after(d, filter, limit, after);
                      }));
  }
  // Each table continues from the same position, so the merged page (cut
  // to `limit`) ends at a row both continue after: nothing is lost or
  // repeated between pages. Ids compare bytewise, as the statements do.
  std::vector<Job> jobs = concatenated(std::move(live), std::move(archived));
  // The table a job came from plays no part in ties here, unlike in list_jobs, because the next
  // page is found from (created_at, id) alone. Two jobs created at 500 with ids "a" and "b" come
  // out as "b", then "a".
  std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.id > b.id;
  });
  // Up to twice `limit` rows can be here, `limit` from each table. Those cut off sort after the
  // last one kept, so the next page reads them again.
  if (jobs.size() > static_cast<std::size_t>(limit)) jobs.resize(static_cast<std::size_t>(limit));
  return jobs;
}

Result<std::vector<Job>> list_archived(sql::ConnectionPool& pool, std::int64_t limit, std::int64_t offset,
                                       const std::optional<std::string>& namespace_) {
  return read_archived(pool, [&](SqlDialect d) {
    return sql::select_archived_jobs_by_completion_page(d, namespace_, limit, offset);
  });
}

Result<std::vector<Job>> list_archived_after(sql::ConnectionPool& pool, std::int64_t limit,
                                             const std::optional<PagePosition>& after,
                                             const std::optional<std::string>& namespace_) {
  // Returns before a connection is leased.
  if (limit < 1) return std::vector<Job>{};
  return read_archived(pool, [&](SqlDialect d) {
    return sql::select_archived_jobs_by_completion_after(d, namespace_, limit, after);
  });
}

}  // namespace drovek::sql_ops
