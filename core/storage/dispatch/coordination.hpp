#pragma once
// What workers sharing a store agree through it, on the backend the queue
// holds: settings, named locks, rate limits, circuit breakers and paused
// queues.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/backend.hpp"
#include "core/storage/change_watch.hpp"
#include "core/storage/circuit_breaker_state.hpp"
#include "core/storage/records.hpp"

namespace drovek {

Result<std::optional<std::string>> storage_get_setting(const StorageBackend& backend, const std::string& key);
Status storage_set_setting(const StorageBackend& backend, const std::string& key, const std::string& value);
// Compare and set: writes only while the key holds `expected` (unset when
// none is given); true when this call wrote.
Result<bool> storage_set_setting_if(const StorageBackend& backend, const std::string& key,
                                    const std::optional<std::string>& expected, const std::string& value);
Result<bool> storage_delete_setting(const StorageBackend& backend, const std::string& key);
Result<std::map<std::string, std::string>> storage_list_settings(const StorageBackend& backend);

// A lock is live while its expiry is later than now; nobody acquires a live
// lock, not even its owner, who keeps it by extending it.
Result<bool> storage_acquire_lock(const StorageBackend& backend, const std::string& lock_name,
                                  const std::string& owner_id, std::int64_t ttl_ms);
Result<bool> storage_extend_lock(const StorageBackend& backend, const std::string& lock_name,
                                 const std::string& owner_id, std::int64_t ttl_ms);
Result<bool> storage_release_lock(const StorageBackend& backend, const std::string& lock_name,
                                  const std::string& owner_id);
// The stored lock, expired or not; absent when no lock of the name is stored.
Result<std::optional<LockInfo>> storage_get_lock_info(const StorageBackend& backend, const std::string& lock_name);
// Extends the owner's lock, or else tries to acquire it: whether the owner
// now holds it.
Result<bool> storage_hold_lock(const StorageBackend& backend, const std::string& lock_name,
                               const std::string& owner_id, std::int64_t ttl_ms);
// Deletes every lock expired at `now`; the count deleted.
Result<std::uint64_t> storage_reap_expired_locks(const StorageBackend& backend, std::int64_t now);

// Takes one token from the bucket under `key`; false when it is empty.
Result<bool> storage_try_acquire_rate_limit(const StorageBackend& backend, const std::string& key,
                                            double max_tokens, double refill_per_sec);

Result<std::optional<CircuitBreakerState>> storage_load_circuit_breaker(const StorageBackend& backend,
                                                                        const std::string& task_name);
Result<std::vector<CircuitBreakerState>> storage_list_circuit_breakers(const StorageBackend& backend);
// Writes the whole record: a time it lacks is cleared, not kept.
Status storage_store_circuit_breaker(const StorageBackend& backend, const CircuitBreakerState& state);

// A paused queue's jobs wait until it is resumed; pausing it again only
// moves the time it was paused at.
Status storage_pause_queue(const StorageBackend& backend, const std::string& queue_name);
Status storage_resume_queue(const StorageBackend& backend, const std::string& queue_name);
Result<std::vector<std::string>> storage_list_paused_queues(const StorageBackend& backend);

// A watch that tells cheaply whether anything was committed to the store
// since it last looked.
Result<std::unique_ptr<ChangeWatch>> storage_watch_changes(const StorageBackend& backend);

}  // namespace drovek
