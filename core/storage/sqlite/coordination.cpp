#include "core/storage/sqlite/coordination.hpp"

#include "core/storage/sql_common/distributed_locks.hpp"
#include "core/storage/sql_ops/coordination.hpp"
#include "core/storage/sqlite/pool.hpp"
#include "core/time.hpp"

namespace drovek {

Result<std::optional<std::string>> sqlite_get_setting(const SqliteBackend& backend, const std::string& key) {
  return sql_ops::get_setting(*backend.pool, key);
}

Status sqlite_set_setting(const SqliteBackend& backend, const std::string& key, const std::string& value) {
  return sql_ops::set_setting(*backend.pool, key, value);
}

Result<bool> sqlite_acquire_lock(const SqliteBackend& backend, const std::string& lock_name,
                                 const std::string& owner_id, std::int64_t ttl_ms) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  const std::int64_t now = now_ms();
  // EXCLUSIVE holds the write lock from the read on, so of two processes
  // racing for a free lock exactly one sees it free.
  return sql::run_transaction(*connection, sql::TxKind::Exclusive, [&]() -> Result<bool> {
    DROVEK_TRY_ASSIGN(auto expires_at, connection->query_one<std::int64_t>(
                                           sql::select_distributed_locks_by_name(SqlDialect::Sqlite, lock_name),
                                           [](const sql::Row& row) { return row.int64(3); }));
    if (expires_at && *expires_at > now) return false;
    DROVEK_TRY(connection->execute(
        sql::replace_distributed_locks(SqlDialect::Sqlite, lock_name, owner_id, now, sat_add(now, ttl_ms))));
    return true;
  });
}

Result<bool> sqlite_extend_lock(const SqliteBackend& backend, const std::string& lock_name,
                                const std::string& owner_id, std::int64_t ttl_ms) {
  return sql_ops::extend_lock(*backend.pool, lock_name, owner_id, ttl_ms);
}

Result<bool> sqlite_release_lock(const SqliteBackend& backend, const std::string& lock_name,
                                 const std::string& owner_id) {
  return sql_ops::release_lock(*backend.pool, lock_name, owner_id);
}

Result<std::uint64_t> sqlite_reap_expired_locks(const SqliteBackend& backend, std::int64_t now) {
  return sql_ops::reap_expired_locks(*backend.pool, now);
}

Result<bool> sqlite_try_acquire_rate_limit(const SqliteBackend& backend, const std::string& key, double capacity,
                                           double refill_per_sec) {
  return sql_ops::try_acquire_rate_limit(*backend.pool, key, capacity, refill_per_sec);
}

Result<std::optional<CircuitBreakerState>> sqlite_load_circuit_breaker(const SqliteBackend& backend,
                                                                       const std::string& task_name) {
  return sql_ops::load_circuit_breaker(*backend.pool, task_name);
}

Status sqlite_store_circuit_breaker(const SqliteBackend& backend, const CircuitBreakerState& state) {
  return sql_ops::store_circuit_breaker(*backend.pool, state);
}

Result<std::vector<std::string>> sqlite_list_paused_queues(const SqliteBackend& backend) {
  return sql_ops::list_paused_queues(*backend.pool);
}

}  // namespace drovek
