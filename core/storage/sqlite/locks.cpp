#include "core/storage/sqlite/locks.hpp"

#include "core/storage/sqlite/transaction.hpp"
#include "core/time.hpp"

namespace drovek {

namespace {

SqlStatement select_lock_expiry(const std::string& lock_name) {
  return {"SELECT `distributed_locks`.`expires_at` FROM `distributed_locks` "
          "WHERE (`distributed_locks`.`lock_name` = ?) LIMIT ?",
          {lock_name, std::int64_t{1}}};
}

SqlStatement replace_lock(const std::string& lock_name, const std::string& owner_id, std::int64_t acquired_at,
                          std::int64_t expires_at) {
  return {"REPLACE INTO `distributed_locks` (`lock_name`, `owner_id`, `acquired_at`, `expires_at`) "
          "VALUES (?, ?, ?, ?)",
          {lock_name, owner_id, acquired_at, expires_at}};
}

SqlStatement update_lock_expiry(const std::string& lock_name, const std::string& owner_id,
                                std::int64_t expires_at) {
  return {"UPDATE `distributed_locks` SET `expires_at` = ? WHERE ((`distributed_locks`.`lock_name` = ?) "
          "AND (`distributed_locks`.`owner_id` = ?))",
          {expires_at, lock_name, owner_id}};
}

SqlStatement delete_lock_of_owner(const std::string& lock_name, const std::string& owner_id) {
  return {"DELETE FROM `distributed_locks` WHERE ((`distributed_locks`.`lock_name` = ?) "
          "AND (`distributed_locks`.`owner_id` = ?))",
          {lock_name, owner_id}};
}

}  // namespace

Result<bool> sqlite_acquire_lock(const SqliteBackend& backend, const std::string& lock_name,
                                 const std::string& owner_id, std::int64_t ttl_ms) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  const std::int64_t now = now_ms();
  // EXCLUSIVE holds the write lock from the read on, so of two processes
  // racing for a free lock exactly one sees it free.
  return sqlite::run_transaction(*connection, sqlite::TxMode::Exclusive, [&]() -> Result<bool> {
    DROVEK_TRY_ASSIGN(auto expires_at,
                      connection->query_one<std::int64_t>(select_lock_expiry(lock_name),
                                                          [](const sqlite::Row& row) { return row.int64(0); }));
    if (expires_at && *expires_at > now) return false;
    DROVEK_TRY(connection->execute(replace_lock(lock_name, owner_id, now, sat_add(now, ttl_ms))));
    return true;
  });
}

Result<bool> sqlite_extend_lock(const SqliteBackend& backend, const std::string& lock_name,
                                const std::string& owner_id, std::int64_t ttl_ms) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  DROVEK_TRY_ASSIGN(const std::int64_t changed,
                    connection->execute(update_lock_expiry(lock_name, owner_id, sat_add(now_ms(), ttl_ms))));
  return changed > 0;
}

Result<bool> sqlite_release_lock(const SqliteBackend& backend, const std::string& lock_name,
                                 const std::string& owner_id) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  DROVEK_TRY_ASSIGN(const std::int64_t changed, connection->execute(delete_lock_of_owner(lock_name, owner_id)));
  return changed > 0;
}

}  // namespace drovek
