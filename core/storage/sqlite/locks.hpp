#pragma once
// Named locks with a time-to-live. A lock is live while its expiry is later
// than now; nobody acquires a live lock, not even its owner, who keeps it by
// extending it.
#include <cstdint>
#include <string>

#include "core/result.hpp"
#include "core/storage/sqlite/backend.hpp"

namespace drovek {

Result<bool> sqlite_acquire_lock(const SqliteBackend& backend, const std::string& lock_name,
                                 const std::string& owner_id, std::int64_t ttl_ms);
// Moves the expiry of the owner's lock to now + ttl, also of an expired one
// still stored; false when the owner holds no such lock.
Result<bool> sqlite_extend_lock(const SqliteBackend& backend, const std::string& lock_name,
                                const std::string& owner_id, std::int64_t ttl_ms);
Result<bool> sqlite_release_lock(const SqliteBackend& backend, const std::string& lock_name,
                                 const std::string& owner_id);
// Deletes every lock expired at `now`; the count deleted.
Result<std::uint64_t> sqlite_reap_expired_locks(const SqliteBackend& backend, std::int64_t now);

}  // namespace drovek
