/*
 * Builds the statements that list, pause and resume queues. Pausing writes the whole row and
 * resuming deletes it; the listing also tests the flag, so a row with paused false is not
 * reported.
 */
#include "core/storage/sql_common/queue_state.hpp"

#include "core/storage/schema/tables.hpp"
#include "core/storage/sql_common/delete.hpp"
#include "core/storage/sql_common/insert.hpp"
#include "core/storage/sql_common/select.hpp"

namespace drovek::sql {

namespace {
namespace q = schema::queue_state;
}  // namespace

SqlStatement select_queue_state_paused(SqlDialect dialect) {
  return Select(q::table).column(q::queue_name).where(eq(q::paused, true)).render(dialect);
}

// Pausing at 100 and again at 200 leaves one row with paused_at 200.
SqlStatement upsert_queue_state_paused(SqlDialect dialect, const std::string& queue_name, std::int64_t now) {
  InsertRow row;
  row.set(q::queue_name, queue_name).set(q::paused, true).set(q::paused_at, now);
  return upsert_whole_row(dialect, q::table, {q::queue_name}, std::move(row));
}

SqlStatement delete_queue_state_by_name(SqlDialect dialect, const std::string& queue_name) {
  return Delete(q::table).where(eq(q::queue_name, queue_name)).render(dialect);
}

}  // namespace drovek::sql
