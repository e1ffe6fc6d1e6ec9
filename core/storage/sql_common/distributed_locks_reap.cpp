/*
 * Renders the single DELETE that clears expired locks; with `now` at 1000, a lock expiring at 1000
 * goes too.
 */
#include "core/storage/sql_common/distributed_locks_reap.hpp"

#include "core/storage/schema/tables.hpp"
#include "core/storage/sql_common/delete.hpp"

namespace drovek::sql {

SqlStatement delete_distributed_locks_expired(SqlDialect dialect, std::int64_t now) {
  namespace l = schema::distributed_locks;
  return Delete(l::table).where(le(l::expires_at, now)).render(dialect);
}

}  // namespace drovek::sql
