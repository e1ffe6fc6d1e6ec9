#pragma once
// Pages of jobs on Redis, active and archived, newest created first, with
// the filters of a JobFilter. Listed jobs carry neither payload nor result.
//
// What a page reads depends on the indexes its filter can use: a status
// reads its status set, a queue its queue sets, a task the active task set
// (each intersected on the server when several apply), while that
// intersection holds at most 2000 ids (or the page's own length). Without
// such a set, or past that size, the active jobs come from jobs:all, which
// is ordered by creation, and are read only down to the end of the page. Archived jobs without a status or queue
// filter come from archived:all, newest archived first: a job is archived
// after it was created, so the walk stops once the archive reaches back
// past the creation of the last job the page needs (less a minute, for
// clocks of different hosts that disagree). The other filters (metadata
// and error substrings, creation bounds, namespace) are tested on the
// records read. Archived jobs newer than a keyset position are still read
// on the way down to it: no index orders the archive by creation.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/job_listing.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek {

// By created_at, newest first; on equal instants the active jobs come first,
// by id ascending as jobs:all holds them, then the archived ones, earliest
// archived first (then by id). A negative offset counts as 0, a limit below
// 1 gives an empty page.
Result<std::vector<Job>> redis_list_jobs_filtered(const RedisBackend& backend, const JobFilter& filter,
                                                  std::int64_t limit, std::int64_t offset);
// At most `limit` jobs strictly after `after` by (created_at, id), both
// descending, ids compared bytewise.
Result<std::vector<Job>> redis_list_jobs_filtered_after(const RedisBackend& backend, const JobFilter& filter,
                                                        std::int64_t limit, const std::optional<PagePosition>& after);

}  // namespace drovek
