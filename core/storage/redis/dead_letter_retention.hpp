#pragma once
// The retention of dead letters on Redis: an entry with a time-to-live of
// its own goes once that has run out, every other one once it failed
// before the window's cut-off. Both the purge and its count walk dlq:all
// with ZSCAN, reading a page of entries with one MGET.
#include <cstdint>
#include <optional>

#include "core/result.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek {

// How many entries are past retention at `now`; an entry that is gone or
// does not read is passed over.
Result<std::uint64_t> redis_count_dead_letters(const RedisBackend& backend, std::optional<std::int64_t> cutoff,
                                               std::int64_t now);

// Deletes the entries past retention now, each with its index entry and
// its place in its subscription's dead backlog; an entry that does not
// read stays. How many were deleted; what went before a failure stays gone.
Result<std::uint64_t> redis_purge_dead_with_ttl(const RedisBackend& backend, std::optional<std::int64_t> cutoff);

}  // namespace drovek
