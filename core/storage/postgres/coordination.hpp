#pragma once
// Where PostgreSQL takes named locks its own way: row locks instead of a
// lock on the whole store.
#include <cstdint>
#include <string>

#include "core/result.hpp"
#include "core/storage/postgres/backend.hpp"

namespace drovek {

// A lock is live while its expiry is later than now; nobody acquires a live
// lock, not even its owner, who keeps it by extending it. Of callers racing
// for one name, only the one whose own statement inserted the row or took
// over the dead one holds it; a row another acquire is working on counts as
// busy.
Result<bool> postgres_acquire_lock(const PostgresBackend& backend, const std::string& lock_name,
                                   const std::string& owner_id, std::int64_t ttl_ms);

}  // namespace drovek
