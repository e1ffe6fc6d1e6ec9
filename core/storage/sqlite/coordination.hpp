#pragma once
// The SQLite backend's coordination between workers: settings, named locks,
// rate limits, circuit breakers and paused queues, all global to the file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/circuit_breaker_state.hpp"
#include "core/storage/sqlite/backend.hpp"

namespace drovek {

Result<std::optional<std::string>> sqlite_get_setting(const SqliteBackend& backend, const std::string& key);
Status sqlite_set_setting(const SqliteBackend& backend, const std::string& key, const std::string& value);

// A lock is live while its expiry is later than now; nobody acquires a live
// lock, not even its owner, who keeps it by extending it.
Result<bool> sqlite_acquire_lock(const SqliteBackend& backend, const std::string& lock_name,
                                 const std::string& owner_id, std::int64_t ttl_ms);
Result<bool> sqlite_extend_lock(const SqliteBackend& backend, const std::string& lock_name,
                                const std::string& owner_id, std::int64_t ttl_ms);
Result<bool> sqlite_release_lock(const SqliteBackend& backend, const std::string& lock_name,
                                 const std::string& owner_id);
Result<std::uint64_t> sqlite_reap_expired_locks(const SqliteBackend& backend, std::int64_t now);

Result<bool> sqlite_try_acquire_rate_limit(const SqliteBackend& backend, const std::string& key, double capacity,
                                           double refill_per_sec);

Result<std::optional<CircuitBreakerState>> sqlite_load_circuit_breaker(const SqliteBackend& backend,
                                                                       const std::string& task_name);
// Replaces the task's row whole: an absent time is stored as NULL.
Status sqlite_store_circuit_breaker(const SqliteBackend& backend, const CircuitBreakerState& state);

Result<std::vector<std::string>> sqlite_list_paused_queues(const SqliteBackend& backend);

}  // namespace drovek
