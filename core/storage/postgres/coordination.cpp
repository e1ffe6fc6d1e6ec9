#include "core/storage/postgres/coordination.hpp"

#include "core/storage/postgres/connect.hpp"
#include "core/storage/sql_common/distributed_locks.hpp"
#include "core/time.hpp"

namespace drovek {

Result<bool> postgres_acquire_lock(const PostgresBackend& backend, const std::string& lock_name,
                                   const std::string& owner_id, std::int64_t ttl_ms) {
  const std::int64_t now = now_ms();
  const std::int64_t expires_at = sat_add(now, ttl_ms);
  constexpr SqlDialect kDialect = SqlDialect::Postgres;
  DROVEK_TRY_ASSIGN(auto connection, postgres_get_connection(backend));
  return sql::run_transaction(*connection, sql::TxKind::Write, [&]() -> Result<bool> {
    DROVEK_TRY_ASSIGN(auto stored_expiry,
                      connection->query_one<std::int64_t>(sql::select_distributed_locks_skip_locked(kDialect, lock_name),
                                                          [](const sql::Row& row) { return row.int64(3); }));
    if (stored_expiry) {
      if (*stored_expiry > now) return false;
      DROVEK_TRY_ASSIGN(const std::int64_t taken, connection->execute(sql::update_distributed_locks_take_over(
                                                      kDialect, lock_name, owner_id, now, expires_at)));
      return taken == 1;
    }
    // No row, or one that another acquire holds locked: only a row this
    // statement inserts makes the caller the holder. Reading the row back
    // instead would answer true to its previous owner while another caller
    // takes it over.
    DROVEK_TRY_ASSIGN(const std::int64_t inserted, connection->execute(sql::insert_distributed_locks_if_absent(
                                                       kDialect, lock_name, owner_id, now, expires_at)));
    return inserted == 1;
  });
}

}  // namespace drovek
