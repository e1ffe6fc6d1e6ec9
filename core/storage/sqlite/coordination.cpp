#include "core/storage/sqlite/coordination.hpp"

#include "core/storage/sql_common/distributed_locks.hpp"
#include "core/storage/sqlite/pool.hpp"
#include "core/time.hpp"

namespace drovek {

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

}  // namespace drovek
