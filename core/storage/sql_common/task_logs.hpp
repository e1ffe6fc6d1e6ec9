#pragma once
// Task logs: append-only lines that tasks write about a job, read back per
// job (oldest first) or over a window (newest first).
#include <array>
#include <optional>
#include <string>

#include "core/storage/records.hpp"
#include "core/storage/schema/tables.hpp"
#include "core/storage/task_log_query.hpp"
#include "core/storage/sql/row_reader.hpp"
#include "core/storage/sql/value.hpp"

namespace drovek::sql {

namespace task_log_fields {
namespace l = schema::task_logs;
// The namespace only filters: a record never carries it, so it is not read.
inline constexpr std::array kColumns{l::id, l::job_id, l::task_name, l::level, l::message, l::extra, l::logged_at};
inline constexpr FieldBinding<TaskLogRecord> kBindings[] = {
    bind_field<&TaskLogRecord::id>(l::id),
    bind_field<&TaskLogRecord::job_id>(l::job_id),
    bind_field<&TaskLogRecord::task_name>(l::task_name),
    bind_field<&TaskLogRecord::level>(l::level),
    bind_field<&TaskLogRecord::message>(l::message),
    bind_field<&TaskLogRecord::extra>(l::extra),
    bind_field<&TaskLogRecord::logged_at>(l::logged_at),
};
}  // namespace task_log_fields

inline constexpr auto task_log_from_row = row_reader(task_log_fields::kColumns, task_log_fields::kBindings);

// The record as given (a fresh UUID v7 id, logged_at the writer's now),
// stamped with the namespace; absent extra and namespace stay NULL.
SqlStatement insert_task_logs(SqlDialect dialect, const TaskLogRecord& record,
                              const std::optional<std::string>& namespace_);
// The job's lines, oldest first; with a namespace only that namespace's.
SqlStatement select_task_logs_by_job(SqlDialect dialect, const std::string& job_id,
                                     const std::optional<std::string>& namespace_);

// Lines logged at or after `since` matching the filters, newest first, at
// most `limit` of them.
SqlStatement select_task_logs_since(SqlDialect dialect, const TaskLogQuery& query);

}  // namespace drovek::sql
