#pragma once
// The retention of the archive on Redis. An archived job with a
// result_ttl_ms of its own goes once that long has passed since it
// finished, found through archived:expiry (scored by when it may go); every
// other one goes once it finished before the window's cut-off, found
// through archived:all. Both walks read batches of 500 ids, one MGET and
// one deleting script per batch, so a purge never reads the archive it
// keeps.
//
// Archives written before archived:expiry existed are indexed by a backfill
// that each purge advances by one ZSCAN batch of archived:all, its cursor
// kept in archived:expiry:cursor, until archived:expiry:backfilled says it
// is done; until then such jobs are found only through the window.
#include <cstdint>
#include <optional>

#include "core/result.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek {

// One backfill batch, then the jobs whose own time-to-live has run out at
// the current time, then, with a cut-off, the jobs without one that
// finished before it (and those whose own time-to-live has run out too). A
// job's error history stays for its own window. An index entry whose record
// is gone is dropped and not counted. How many records were deleted; what
// went before a failure stays gone.
Result<std::uint64_t> redis_purge_completed_with_ttl(const RedisBackend& backend,
                                                     std::optional<std::int64_t> cutoff);

// How many archived jobs that purge would delete at `now` with this
// cut-off, deleting nothing and leaving the backfill where it is. An entry
// of archived:expiry that is due counts even when its record is gone.
Result<std::uint64_t> redis_dry_run_archived_retention(const RedisBackend& backend,
                                                       std::optional<std::int64_t> cutoff, std::int64_t now);

}  // namespace drovek
