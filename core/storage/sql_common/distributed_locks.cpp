/*
 * Builds the statements behind named locks kept as rows with an owner and an expiry time. A lock
 * is gained by inserting an absent row or by taking over an expired one, and it is extended or
 * released only under its owner's id. The conditions sit inside the writing statements, so the
 * affected-row count tells the caller whether it succeeded.
 */
#include "core/storage/sql_common/distributed_locks.hpp"

#include "core/storage/schema/tables.hpp"
#include "core/storage/sql_common/delete.hpp"
#include "core/storage/sql_common/insert.hpp"
#include "core/storage/sql_common/select.hpp"
#include "core/storage/sql_common/update.hpp"

namespace drovek::sql {

namespace {
namespace l = schema::distributed_locks;
}  // namespace

// Expiry is not tested: a row comes back even when its lock has run out, and the caller compares
// expires_at.
SqlStatement select_distributed_locks_by_name(SqlDialect dialect, const std::string& lock_name) {
  return Select(l::table).columns(l::columns).where(eq(l::lock_name, lock_name)).limit(1).render(dialect);
}

// On PostgreSQL a row locked by another transaction is passed over rather than waited for, so an
// empty result means absent or busy.
SqlStatement select_distributed_locks_skip_locked(SqlDialect dialect, const std::string& lock_name) {
  return Select(l::table)
      .columns(l::columns)
      .where(eq(l::lock_name, lock_name))
      .limit(1)
      .for_update_skip_locked()
      .render(dialect);
}

SqlStatement update_distributed_locks_take_over(SqlDialect dialect, const std::string& lock_name,
                                                const std::string& owner_id, std::int64_t now,
                                                std::int64_t expires_at) {
  return Update(l::table)
      .set(schema::assign(l::owner_id, owner_id))
      .set(schema::assign(l::acquired_at, now))
      .set(schema::assign(l::expires_at, expires_at))
      .where(eq(l::lock_name, lock_name))
      .where(le(l::expires_at, now))
      .render(dialect)
      .value();
}

// An existing row blocks the insert even when its lock has expired; that case belongs to the
// take-over.
SqlStatement insert_distributed_locks_if_absent(SqlDialect dialect, const std::string& lock_name,
                                                const std::string& owner_id, std::int64_t acquired_at,
                                                std::int64_t expires_at) {
  return Insert(l::table)
      .row(InsertRow()
               .set(l::lock_name, lock_name)
               .set(l::owner_id, owner_id)
               .set(l::acquired_at, acquired_at)
               .set(l::expires_at, expires_at))
      .on_conflict_do_nothing({l::lock_name})
      .render(dialect);
}

// Tests neither owner nor expiry, so the caller must already have established that the lock may be
// overwritten.
SqlStatement replace_distributed_locks(SqlDialect dialect, const std::string& lock_name, const std::string& owner_id,
                                       std::int64_t acquired_at, std::int64_t expires_at) {
  return Insert::replace(l::table)
      .row(InsertRow()
               .set(l::lock_name, lock_name)
               .set(l::owner_id, owner_id)
               .set(l::acquired_at, acquired_at)
               .set(l::expires_at, expires_at))
      .render(dialect);
}

// acquired_at keeps its value. `expires_at` is the new absolute time, not an amount to add.
SqlStatement update_distributed_locks_extend(SqlDialect dialect, const std::string& lock_name,
                                             const std::string& owner_id, std::int64_t expires_at) {
  // A plain assignment: the SET list is never empty.
  return Update(l::table)
      .set(schema::assign(l::expires_at, expires_at))
      .where(eq(l::lock_name, lock_name))
      .where(eq(l::owner_id, owner_id))
      .render(dialect)
      .value();
}

// Matching the owner as well keeps a former holder from deleting a lock that another has since
// taken over.
SqlStatement delete_distributed_locks_by_owner(SqlDialect dialect, const std::string& lock_name,
                                               const std::string& owner_id) {
  return Delete(l::table).where(eq(l::lock_name, lock_name)).where(eq(l::owner_id, owner_id)).render(dialect);
}

}  // namespace drovek::sql
