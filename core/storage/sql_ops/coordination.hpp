#pragma once
// What workers sharing a store agree through it: settings, token-bucket
// rate limits, circuit-breaker records, paused queues and named locks. All
// of it is global to the store, whatever the namespace.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/circuit_breaker_state.hpp"
#include "core/storage/records.hpp"
#include "core/storage/sql/pool.hpp"

namespace drovek::sql_ops {

Result<std::optional<std::string>> get_setting(sql::ConnectionPool& pool, const std::string& key);
// Creates the key or overwrites it, stamping the time of the write.
Status set_setting(sql::ConnectionPool& pool, const std::string& key, const std::string& value);
// Writes `value` only while the key holds `expected`, or, with none
// expected, only while it is unset; one statement, so of writers racing
// from the same state exactly one gets true.
Result<bool> set_setting_if(sql::ConnectionPool& pool, const std::string& key,
                            const std::optional<std::string>& expected, const std::string& value);
// Whether the key existed.
Result<bool> delete_setting(sql::ConnectionPool& pool, const std::string& key);
Result<std::map<std::string, std::string>> list_settings(sql::ConnectionPool& pool);

// Takes one token from the bucket under `key`, refilled at `refill_per_sec`
// up to `capacity` since its last use; a new key starts full. True when a
// token was taken. The refill is credited either way, and the bucket's
// refill instant never moves back: a taker whose clock lags another's
// would otherwise be credited the same interval again.
Result<bool> try_acquire_rate_limit(sql::ConnectionPool& pool, const std::string& key, double capacity,
                                    double refill_per_sec);

Result<std::optional<CircuitBreakerState>> load_circuit_breaker(sql::ConnectionPool& pool,
                                                                const std::string& task_name);
Result<std::vector<CircuitBreakerState>> list_circuit_breakers(sql::ConnectionPool& pool);
// Writes the whole record: a time it lacks is cleared, not kept.
Status store_circuit_breaker(sql::ConnectionPool& pool, const CircuitBreakerState& state);

// A paused queue stays paused until resumed; pausing it again only moves
// the time it was paused at. Resuming a running queue changes nothing.
Status pause_queue(sql::ConnectionPool& pool, const std::string& queue_name);
Status resume_queue(sql::ConnectionPool& pool, const std::string& queue_name);
Result<std::vector<std::string>> list_paused_queues(sql::ConnectionPool& pool);

// Moves the expiry of the owner's lock to now + ttl, also of an expired one
// still stored; false when the owner holds no such lock.
Result<bool> extend_lock(sql::ConnectionPool& pool, const std::string& lock_name, const std::string& owner_id,
                         std::int64_t ttl_ms);
Result<bool> release_lock(sql::ConnectionPool& pool, const std::string& lock_name, const std::string& owner_id);
// The lock's row as stored, expired or not.
Result<std::optional<LockInfo>> get_lock_info(sql::ConnectionPool& pool, const std::string& lock_name);
// Deletes every lock expired at `now`; the count deleted.
Result<std::uint64_t> reap_expired_locks(sql::ConnectionPool& pool, std::int64_t now);

}  // namespace drovek::sql_ops
