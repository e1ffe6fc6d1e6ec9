/*
 * Routes the state that workers share, such as settings, locks, rate limits, circuit breakers and
 * paused queues, to the backend held. Most operations have one handler for the SQL backends,
 * working on the pool from sql_pool, and one for Redis. Acquiring a lock and watching for changes
 * have a handler per backend, since SQLite and Postgres each bring their own function. Holding a
 * lock is built from the extend and acquire operations here. Nothing is cached in this layer, so
 * each answer comes from the backend.
 */
#include "core/storage/dispatch/coordination.hpp"

#include "core/storage/dispatch/route.hpp"
#include "core/storage/dispatch/sql_backend.hpp"
#include "core/storage/postgres/change_watch.hpp"
#include "core/storage/postgres/coordination.hpp"
#include "core/storage/redis/change_watch.hpp"
#include "core/storage/redis/coordination.hpp"
#include "core/storage/redis/locks.hpp"
#include "core/storage/redis/rate_limit.hpp"
#include "core/storage/sql_ops/coordination.hpp"
#include "core/storage/sqlite/change_watch.hpp"
#include "core/storage/sqlite/coordination.hpp"

namespace drovek {

using dispatch::route;
using dispatch::SqlBackend;

// An unset key is a success with an empty optional, while a failed read is an error in the Result.
// Callers need to tell the two apart before falling back to a default.
Result<std::optional<std::string>> storage_get_setting(const StorageBackend& backend, const std::string& key) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::get_setting(sql_pool(b), key); },
               [&](const RedisBackend& b) { return redis_get_setting(b, key); });
}

// Writes whatever the key held before. When the new value depends on the old one, use
// storage_set_setting_if, or two workers that read, change and write may lose one of the changes.
Status storage_set_setting(const StorageBackend& backend, const std::string& key, const std::string& value) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::set_setting(sql_pool(b), key, value); },
               [&](const RedisBackend& b) { return redis_set_setting(b, key, value); });
}

// If two workers both pass no expected value for an unset key, the first writes and gets true; the
// second finds the key set and gets false. False is not an error: read the setting again and
// decide anew before another try.
Result<bool> storage_set_setting_if(const StorageBackend& backend, const std::string& key,
                                    const std::optional<std::string>& expected, const std::string& value) {
  return route(backend,
               [&](const SqlBackend auto& b) { return sql_ops::set_setting_if(sql_pool(b), key, expected, value); },
               [&](const RedisBackend& b) { return redis_set_setting_if(b, key, expected, value); });
}

Result<bool> storage_delete_setting(const StorageBackend& backend, const std::string& key) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::delete_setting(sql_pool(b), key); },
               [&](const RedisBackend& b) { return redis_delete_setting(b, key); });
}

// The std::map gives the settings sorted by key on every backend, whatever order the store reads
// them in.
Result<std::map<std::string, std::string>> storage_list_settings(const StorageBackend& backend) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::list_settings(sql_pool(b)); },
               [&](const RedisBackend& b) { return redis_list_settings(b); });
}

// SQLite and Postgres are routed apart here, so a change to how a lock is acquired has to be made
// for each of them as well as for Redis. Extending and releasing need only the shared SQL
// operation and the Redis one.
Result<bool> storage_acquire_lock(const StorageBackend& backend, const std::string& lock_name,
                                  const std::string& owner_id, std::int64_t ttl_ms) {
  return route(
      backend, [&](const SqliteBackend& b) { return sqlite_acquire_lock(b, lock_name, owner_id, ttl_ms); },
      [&](const PostgresBackend& b) { return postgres_acquire_lock(b, lock_name, owner_id, ttl_ms); },
      [&](const RedisBackend& b) { return redis_acquire_lock(b, lock_name, owner_id, ttl_ms); });
}

// The owner id is all that identifies the holder, so it must be unique among the workers: two that
// share an id would extend each other's lock and both believe they hold it.
Result<bool> storage_extend_lock(const StorageBackend& backend, const std::string& lock_name,
                                 const std::string& owner_id, std::int64_t ttl_ms) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::extend_lock(sql_pool(b), lock_name, owner_id, ttl_ms); },
               [&](const RedisBackend& b) { return redis_extend_lock(b, lock_name, owner_id, ttl_ms); });
}

Result<bool> storage_release_lock(const StorageBackend& backend, const std::string& lock_name,
                                  const std::string& owner_id) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::release_lock(sql_pool(b), lock_name, owner_id); },
               [&](const RedisBackend& b) { return redis_release_lock(b, lock_name, owner_id); });
}

// A returned lock may have run out, so compare its expiry with the current time before calling it
// held: an expiry of 1000 is live at 999 and no longer at 1000.
Result<std::optional<LockInfo>> storage_get_lock_info(const StorageBackend& backend, const std::string& lock_name) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::get_lock_info(sql_pool(b), lock_name); },
               [&](const RedisBackend& b) { return redis_get_lock_info(b, lock_name); });
}

Result<bool> storage_hold_lock(const StorageBackend& backend, const std::string& lock_name,
                               const std::string& owner_id, std::int64_t ttl_ms) {
  // Extending comes first because acquiring refuses a live lock even to its owner; a holder that
  // only acquired would be told false while it still held the lock. Renewal, the repeated case,
  // thus takes a single call.
  DROVEK_TRY_ASSIGN(const bool extended, storage_extend_lock(backend, lock_name, owner_id, ttl_ms));
  if (extended) return true;
  // Reached when there was no lock of this owner to extend. The two calls are separate steps, so
  // another worker may take the lock in between; the acquire then answers false, which is still
  // the right answer.
  return storage_acquire_lock(backend, lock_name, owner_id, ttl_ms);
}

// The caller supplies the time here, whereas acquiring and extending are given only a duration. A
// `now` that runs ahead of the clock behind the stored expiries would delete locks that are still
// held.
Result<std::uint64_t> storage_reap_expired_locks(const StorageBackend& backend, std::int64_t now) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::reap_expired_locks(sql_pool(b), now); },
               [&](const RedisBackend& b) { return redis_reap_expired_locks(b, now); });
}

// With max_tokens 10 and refill_per_sec 2, an emptied bucket has a token again after half a second
// and is full after five. The limits come with every call, so callers that share a key should pass
// the same figures.
Result<bool> storage_try_acquire_rate_limit(const StorageBackend& backend, const std::string& key,
                                            double max_tokens, double refill_per_sec) {
  return route(backend,
               [&](const SqlBackend auto& b) { return sql_ops::try_acquire_rate_limit(sql_pool(b), key, max_tokens, refill_per_sec); },
               [&](const RedisBackend& b) { return redis_try_acquire_rate_limit(b, key, max_tokens, refill_per_sec); });
}

// An empty optional means no record is stored for the task, which is not a failure to read it.
Result<std::optional<CircuitBreakerState>> storage_load_circuit_breaker(const StorageBackend& backend,
                                                                        const std::string& task_name) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::load_circuit_breaker(sql_pool(b), task_name); },
               [&](const RedisBackend& b) { return redis_load_circuit_breaker(b, task_name); });
}

Result<std::vector<CircuitBreakerState>> storage_list_circuit_breakers(const StorageBackend& backend) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::list_circuit_breakers(sql_pool(b)); },
               [&](const RedisBackend& b) { return redis_list_circuit_breakers(b); });
}

// No earlier state is passed to compare with, so when two workers load, change and store the same
// breaker, the later store replaces the earlier one whole.
Status storage_store_circuit_breaker(const StorageBackend& backend, const CircuitBreakerState& state) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::store_circuit_breaker(sql_pool(b), state); },
               [&](const RedisBackend& b) { return redis_store_circuit_breaker(b, state); });
}

// The pause is recorded in the store and not in this process, so it outlasts the worker that set
// it and holds until storage_resume_queue.
Status storage_pause_queue(const StorageBackend& backend, const std::string& queue_name) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::pause_queue(sql_pool(b), queue_name); },
               [&](const RedisBackend& b) { return redis_pause_queue(b, queue_name); });
}

Status storage_resume_queue(const StorageBackend& backend, const std::string& queue_name) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::resume_queue(sql_pool(b), queue_name); },
               [&](const RedisBackend& b) { return redis_resume_queue(b, queue_name); });
}

Result<std::vector<std::string>> storage_list_paused_queues(const StorageBackend& backend) {
  return route(backend, [&](const SqlBackend auto& b) { return sql_ops::list_paused_queues(sql_pool(b)); },
               [&](const RedisBackend& b) { return redis_list_paused_queues(b); });
}

// Each backend makes its own kind of watch, and the caller sees only the ChangeWatch interface.
// The caller owns the watch through the unique_ptr; as it reports changes since its own last look,
// keep one and ask it again instead of making a new one for each look.
Result<std::unique_ptr<ChangeWatch>> storage_watch_changes(const StorageBackend& backend) {
  return route(
      backend, [&](const SqliteBackend& b) { return sqlite_watch_changes(b); },
      [&](const PostgresBackend& b) { return postgres_watch_changes(b); },
      [&](const RedisBackend& b) { return redis_watch_changes(b); });
}

}  // namespace drovek
