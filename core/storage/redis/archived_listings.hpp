#pragma once
// Pages of archived jobs on Redis, newest first by archive time (a job's
// completed_at), ties by id descending: the order of archived:all read in
// reverse. Listed jobs carry neither payload nor result.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/job.hpp"
#include "core/storage/job_listing.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek {

// Without a namespace the index cuts the page and only its records are
// read. With one, the index is walked in batches from the newest until
// offset + limit jobs of the namespace are found: no index divides the
// archive by namespace. A negative offset counts as 0; a record gone since
// the index named it is skipped, so a page can come up short.
Result<std::vector<Job>> redis_list_archived(const RedisBackend& backend, std::int64_t limit, std::int64_t offset,
                                             const std::optional<std::string>& namespace_);
// At most `limit` jobs strictly after `after` (its sort key a completed_at),
// whatever the depth. Further pages of the index are read until `limit`
// jobs (of the namespace, if given) are found or the archive ends, so only
// the last page comes up short.
Result<std::vector<Job>> redis_list_archived_after(const RedisBackend& backend, std::int64_t limit,
                                                   const std::optional<PagePosition>& after,
                                                   const std::optional<std::string>& namespace_);

}  // namespace drovek
