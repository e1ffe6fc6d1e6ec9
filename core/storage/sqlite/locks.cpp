/*
 * Keeps named locks as database rows with an owner and an expiry time. Acquiring reads the row and
 * then writes it, so it needs a transaction; extending, releasing and reaping are single
 * statements whose changed-row count gives the answer. A lock that is not obtained or not held is
 * reported as false, while errors are kept for database failures.
 */
#include "core/storage/sqlite/locks.hpp"

#include "core/storage/sql_common/distributed_locks.hpp"
#include "core/storage/sql_common/distributed_locks_reap.hpp"
#include "core/storage/sqlite/dialect.hpp"
#include "core/storage/sqlite/transaction.hpp"
#include "core/time.hpp"

namespace drovek {

Result<bool> sqlite_acquire_lock(const SqliteBackend& backend, const std::string& lock_name,
                                 const std::string& owner_id, std::int64_t ttl_ms) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  // Read once, so the expiry check and the new expiry are based on the same instant.
  const std::int64_t now = now_ms();
  // EXCLUSIVE holds the write lock from the read on, so of two processes
  // racing for a free lock exactly one sees it free.
  return sqlite::run_transaction(*connection, sqlite::TxMode::Exclusive, [&]() -> Result<bool> {
    DROVEK_TRY_ASSIGN(auto expires_at,
                      connection->query_one<std::int64_t>(sql::select_distributed_locks_by_name(sqlite::kDialect, lock_name),
                                                          [](const sqlite::Row& row) { return row.int64(3); }));
    // A lock expiring at 1000 is refused at 999 and can be taken at 1000. A missing row counts as
    // free.
    if (expires_at && *expires_at > now) return false;
    // Replaces the expired row if there is one, so the previous owner's name goes with it.
    DROVEK_TRY(connection->execute(sql::replace_distributed_locks(sqlite::kDialect, lock_name, owner_id, now, sat_add(now, ttl_ms))));
    return true;
  });
}

Result<bool> sqlite_extend_lock(const SqliteBackend& backend, const std::string& lock_name,
                                const std::string& owner_id, std::int64_t ttl_ms) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  // Name and owner are matched inside the statement, so no separate read is needed and a lock
  // taken over by someone else is left untouched.
  DROVEK_TRY_ASSIGN(const std::int64_t changed,
                    connection->execute(sql::update_distributed_locks_extend(sqlite::kDialect, lock_name, owner_id, sat_add(now_ms(), ttl_ms))));
  return changed > 0;
}

Result<bool> sqlite_release_lock(const SqliteBackend& backend, const std::string& lock_name,
                                 const std::string& owner_id) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  DROVEK_TRY_ASSIGN(const std::int64_t changed, connection->execute(sql::delete_distributed_locks_by_owner(sqlite::kDialect, lock_name, owner_id)));
  // False tells the caller that it no longer held the lock, for instance because it expired and
  // was reaped or taken by another owner.
  return changed > 0;
}

Result<std::uint64_t> sqlite_reap_expired_locks(const SqliteBackend& backend, std::int64_t now) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  DROVEK_TRY_ASSIGN(const std::int64_t deleted,
                    connection->execute(sql::delete_distributed_locks_expired(sqlite::kDialect, now)));
  return static_cast<std::uint64_t>(deleted);
}

}  // namespace drovek
