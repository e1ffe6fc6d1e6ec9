#include "core/storage/sql_common/queue_state.hpp"

#include "core/storage/schema/tables.hpp"
#include "core/storage/sql_common/select.hpp"

namespace drovek::sql {

SqlStatement select_queue_state_paused(SqlDialect dialect) {
  namespace q = schema::queue_state;
  return Select(q::table).column(q::queue_name).where(eq(q::paused, true)).render(dialect);
}

}  // namespace drovek::sql
