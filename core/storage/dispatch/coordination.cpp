#include "core/storage/dispatch/coordination.hpp"

#include "core/storage/dispatch/route.hpp"
#include "core/storage/sqlite/change_watch.hpp"
#include "core/storage/sqlite/coordination.hpp"

namespace drovek {

using dispatch::route;

Result<std::optional<std::string>> storage_get_setting(const StorageBackend& backend, const std::string& key) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_get_setting(b, key); });
}

Status storage_set_setting(const StorageBackend& backend, const std::string& key, const std::string& value) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_set_setting(b, key, value); });
}

Result<bool> storage_acquire_lock(const StorageBackend& backend, const std::string& lock_name,
                                  const std::string& owner_id, std::int64_t ttl_ms) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_acquire_lock(b, lock_name, owner_id, ttl_ms); });
}

Result<bool> storage_extend_lock(const StorageBackend& backend, const std::string& lock_name,
                                 const std::string& owner_id, std::int64_t ttl_ms) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_extend_lock(b, lock_name, owner_id, ttl_ms); });
}

Result<bool> storage_release_lock(const StorageBackend& backend, const std::string& lock_name,
                                  const std::string& owner_id) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_release_lock(b, lock_name, owner_id); });
}

Result<bool> storage_hold_lock(const StorageBackend& backend, const std::string& lock_name,
                               const std::string& owner_id, std::int64_t ttl_ms) {
  DROVEK_TRY_ASSIGN(const bool extended, storage_extend_lock(backend, lock_name, owner_id, ttl_ms));
  if (extended) return true;
  return storage_acquire_lock(backend, lock_name, owner_id, ttl_ms);
}

Result<std::uint64_t> storage_reap_expired_locks(const StorageBackend& backend, std::int64_t now) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_reap_expired_locks(b, now); });
}

Result<bool> storage_try_acquire_rate_limit(const StorageBackend& backend, const std::string& key,
                                            double max_tokens, double refill_per_sec) {
  return route(backend,
               [&](const SqliteBackend& b) { return sqlite_try_acquire_rate_limit(b, key, max_tokens, refill_per_sec); });
}

Result<std::optional<CircuitBreakerState>> storage_load_circuit_breaker(const StorageBackend& backend,
                                                                        const std::string& task_name) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_load_circuit_breaker(b, task_name); });
}

Status storage_store_circuit_breaker(const StorageBackend& backend, const CircuitBreakerState& state) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_store_circuit_breaker(b, state); });
}

Result<std::vector<std::string>> storage_list_paused_queues(const StorageBackend& backend) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_list_paused_queues(b); });
}

Result<std::unique_ptr<ChangeWatch>> storage_watch_changes(const StorageBackend& backend) {
  return route(backend, [&](const SqliteBackend& b) { return sqlite_watch_changes(b); });
}

}  // namespace drovek
