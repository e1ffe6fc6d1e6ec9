#pragma once
// Pages of jobs over both tables a job lives in: `jobs` while it waits or
// runs, `archived_jobs` once finished. A status filter names the one table
// that can hold it; without one both are read and merged in memory. Rows
// come without payload or result.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/job_listing.hpp"
#include "core/storage/sql/pool.hpp"

namespace drovek::sql_ops {

// Newest created first; on equal creation instants a live job precedes an
// archived one. Without a status filter each table is read up to
// limit + offset rows, so the cost grows with the offset.
Result<std::vector<Job>> list_jobs(sql::ConnectionPool& pool, const JobFilter& filter, std::int64_t limit,
                                   std::int64_t offset);
// At most `limit` jobs strictly after `after` in (created_at, id) descending
// order, whatever the depth; a limit below 1 reads nothing.
Result<std::vector<Job>> list_jobs_after(sql::ConnectionPool& pool, const JobFilter& filter, std::int64_t limit,
                                         const std::optional<PagePosition>& after);

// Archived jobs by completion, newest first (ties by id, descending).
Result<std::vector<Job>> list_archived(sql::ConnectionPool& pool, std::int64_t limit, std::int64_t offset,
                                       const std::optional<std::string>& namespace_);
Result<std::vector<Job>> list_archived_after(sql::ConnectionPool& pool, std::int64_t limit,
                                             const std::optional<PagePosition>& after,
                                             const std::optional<std::string>& namespace_);

}  // namespace drovek::sql_ops
