#pragma once
// Token-bucket rate limits, one bucket per key, global to the database file.
#include <string>

#include "core/result.hpp"
#include "core/storage/sqlite/backend.hpp"

namespace drovek {

// Takes one token from the bucket under `key`, refilled at `refill_per_sec`
// up to `capacity` since its last use; a new key starts full. True when a
// token was taken. The refill is credited either way.
Result<bool> sqlite_try_acquire_rate_limit(const SqliteBackend& backend, const std::string& key, double capacity,
                                           double refill_per_sec);

}  // namespace drovek
