/*
 * Builds the insert of a replay record and the listing of a job's replays. The listing selects the
 * same column list that replay_from_row is built on, so the two stay in step.
 */
#include "core/storage/sql_common/replay_history.hpp"

#include "core/storage/sql_common/insert.hpp"
#include "core/storage/sql_common/select.hpp"

namespace drovek::sql {

namespace r = schema::replay_history;
using schema::opt;

// There is no conflict clause: a row that breaks a unique constraint fails the statement.
SqlStatement insert_replay_history(SqlDialect dialect, const ReplayRecord& record) {
  InsertRow row;
  row.set(r::id, record.id)
      .set(r::original_job_id, record.original_job_id)
      .set(r::replay_job_id, record.replay_job_id)
      .set(r::replayed_at, record.replayed_at)
      .set_optional(r::original_result, opt(record.original_result))
      .set_optional(r::replay_result, opt(record.replay_result))
      .set_optional(r::original_error, opt(record.original_error))
      .set_optional(r::replay_error, opt(record.replay_error));
  return Insert(r::table).row(std::move(row)).render(dialect);
}

// Replays sharing one replayed_at come in no fixed order, as there is no second sort key.
SqlStatement select_replay_history_by_original_job(SqlDialect dialect, const std::string& job_id) {
  return Select(r::table)
      .columns(replay_fields::kColumns)
      .where(eq(r::original_job_id, job_id))
      .order_by(desc(r::replayed_at))
      .render(dialect);
}

}  // namespace drovek::sql
