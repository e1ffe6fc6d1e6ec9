#pragma once
// Named locks with an expiry. Extension and release name the owner, so only
// the holder moves or ends its lock; neither looks at the expiry.
#include <cstdint>
#include <string>

#include "core/storage/sql/value.hpp"

namespace drovek::sql {

// lock_name, owner_id, acquired_at, expires_at of the lock.
SqlStatement select_distributed_locks_by_name(SqlDialect dialect, const std::string& lock_name);
// SQLite: the whole row, whoever held it (the caller decided, under its
// exclusive transaction, that the lock is free).
SqlStatement replace_distributed_locks(SqlDialect dialect, const std::string& lock_name, const std::string& owner_id,
                                       std::int64_t acquired_at, std::int64_t expires_at);
// PostgreSQL: the lock's row, locked for this transaction; a row another
// transaction holds locked is skipped, as if there were none.
SqlStatement select_distributed_locks_skip_locked(SqlDialect dialect, const std::string& lock_name);
// PostgreSQL: takes over the lock while it is dead (`expires_at` <= now).
SqlStatement update_distributed_locks_take_over(SqlDialect dialect, const std::string& lock_name,
                                                const std::string& owner_id, std::int64_t now,
                                                std::int64_t expires_at);
// PostgreSQL: a new lock row, or nothing when the name is taken.
SqlStatement insert_distributed_locks_if_absent(SqlDialect dialect, const std::string& lock_name,
                                                const std::string& owner_id, std::int64_t acquired_at,
                                                std::int64_t expires_at);
SqlStatement update_distributed_locks_extend(SqlDialect dialect, const std::string& lock_name,
                                             const std::string& owner_id, std::int64_t expires_at);
SqlStatement delete_distributed_locks_by_owner(SqlDialect dialect, const std::string& lock_name,
                                               const std::string& owner_id);

}  // namespace drovek::sql
