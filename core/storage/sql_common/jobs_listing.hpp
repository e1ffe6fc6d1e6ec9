#pragma once
// The paged listings of `jobs` and `archived_jobs`, without payload or
// result. A listing's filters are joined in one order (status, queue, task,
// metadata, error, creation bounds, namespace); a keyset page adds the
// cursor predicate after them as one parenthesised part, so its OR can never
// let in a row the filters or the namespace leave out.
//
// Offset pages order by created_at DESC, id DESC; keyset pages by the same
// pair and continue strictly after the given position. The archive listings
// of their own order by completed_at DESC, id DESC.
#include <cstdint>
#include <optional>
#include <string>

#include "core/storage/job_listing.hpp"
#include "core/storage/sql/value.hpp"

namespace drovek::sql {

// Job listing columns.
SqlStatement select_jobs_page(SqlDialect dialect, const JobFilter& filter, std::int64_t limit, std::int64_t offset);
SqlStatement select_jobs_after(SqlDialect dialect, const JobFilter& filter, std::int64_t limit,
                               const std::optional<PagePosition>& after);
// Archived job listing columns, with the same filters.
SqlStatement select_archived_jobs_page(SqlDialect dialect, const JobFilter& filter, std::int64_t limit,
                                       std::int64_t offset);
SqlStatement select_archived_jobs_after(SqlDialect dialect, const JobFilter& filter, std::int64_t limit,
                                        const std::optional<PagePosition>& after);

// Archived job listing columns by completion, newest first; the position's
// sort key is a completed_at.
SqlStatement select_archived_jobs_by_completion_page(SqlDialect dialect, const std::optional<std::string>& namespace_,
                                                     std::int64_t limit, std::int64_t offset);
SqlStatement select_archived_jobs_by_completion_after(SqlDialect dialect,
                                                      const std::optional<std::string>& namespace_,
                                                      std::int64_t limit, const std::optional<PagePosition>& after);

}  // namespace drovek::sql
