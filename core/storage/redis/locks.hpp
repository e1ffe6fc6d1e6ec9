#pragma once
// Named locks on Redis: one hash per lock under lock:{name} with lock_name,
// owner_id, acquired_at and expires_at (ms), which also expires on the
// server at expires_at. Every check and the write it guards run as one
// script, so of processes racing for a free lock exactly one gets it.
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/storage/records.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek {

// A lock is live while its expiry is later than now; nobody acquires a live
// lock, not even its owner, who keeps it by extending it.
Result<bool> redis_acquire_lock(const RedisBackend& backend, const std::string& lock_name,
                                const std::string& owner_id, std::int64_t ttl_ms);
// Moves the expiry of the owner's lock to now + ttl, keeping acquired_at;
// false when the owner holds no such lock (one the server expired is gone).
Result<bool> redis_extend_lock(const RedisBackend& backend, const std::string& lock_name,
                               const std::string& owner_id, std::int64_t ttl_ms);
Result<bool> redis_release_lock(const RedisBackend& backend, const std::string& lock_name,
                                const std::string& owner_id);
// The stored lock; a time that is missing or not a decimal reads as 0.
Result<std::optional<LockInfo>> redis_get_lock_info(const RedisBackend& backend, const std::string& lock_name);
// Deletes every lock whose expires_at is at or before `now` (the server's
// own expiry follows its clock, this the caller's); the count deleted.
Result<std::uint64_t> redis_reap_expired_locks(const RedisBackend& backend, std::int64_t now);

}  // namespace drovek
