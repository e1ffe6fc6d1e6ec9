#pragma once
// Where SQLite takes named locks its own way: an exclusive transaction, so
// that of two processes racing for a free lock exactly one sees it free.
#include <cstdint>
#include <string>

#include "core/result.hpp"
#include "core/storage/sqlite/backend.hpp"

namespace drovek {

// A lock is live while its expiry is later than now; nobody acquires a live
// lock, not even its owner, who keeps it by extending it.
Result<bool> sqlite_acquire_lock(const SqliteBackend& backend, const std::string& lock_name,
                                 const std::string& owner_id, std::int64_t ttl_ms);

}  // namespace drovek
