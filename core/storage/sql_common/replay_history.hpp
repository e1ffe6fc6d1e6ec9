#pragma once
// The record of each replay: which job was replayed into which, when, and
// both jobs' results and errors.
#include <array>
#include <string>

#include "core/storage/records.hpp"
#include "core/storage/schema/tables.hpp"
#include "core/storage/sql/row_reader.hpp"
#include "core/storage/sql/value.hpp"

namespace drovek::sql {

namespace replay_fields {
namespace r = schema::replay_history;
inline constexpr std::array kColumns{r::id,          r::original_job_id, r::replay_job_id, r::replayed_at,
                                     r::original_result, r::replay_result, r::original_error, r::replay_error};
inline constexpr FieldBinding<ReplayRecord> kBindings[] = {
    bind_field<&ReplayRecord::id>(r::id),
    bind_field<&ReplayRecord::original_job_id>(r::original_job_id),
    bind_field<&ReplayRecord::replay_job_id>(r::replay_job_id),
    bind_field<&ReplayRecord::replayed_at>(r::replayed_at),
    bind_field<&ReplayRecord::original_result>(r::original_result),
    bind_field<&ReplayRecord::replay_result>(r::replay_result),
    bind_field<&ReplayRecord::original_error>(r::original_error),
    bind_field<&ReplayRecord::replay_error>(r::replay_error),
};
}  // namespace replay_fields

inline constexpr auto replay_from_row = row_reader(replay_fields::kColumns, replay_fields::kBindings);

SqlStatement insert_replay_history(SqlDialect dialect, const ReplayRecord& record);
// The replays of one job, newest first.
SqlStatement select_replay_history_by_original_job(SqlDialect dialect, const std::string& job_id);

}  // namespace drovek::sql
