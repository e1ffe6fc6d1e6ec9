#pragma once
// The periodic-task registry: cron schedules that maintenance turns into
// jobs. No operation filters by namespace; each runs one statement without
// a transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/records.hpp"
#include "core/storage/sql/pool.hpp"

namespace drovek::sql_ops {

Status register_periodic(sql::ConnectionPool& pool, const PeriodicTaskRecord& task);
Result<std::vector<PeriodicTaskRecord>> list_periodic(sql::ConnectionPool& pool);
// Every enabled task whose next run lies from `from` to `now`.
Result<std::vector<PeriodicTaskRecord>> due_periodic(sql::ConnectionPool& pool, std::int64_t from, std::int64_t now);
// The earliest next run later than `after` of the enabled tasks, or none.
Result<std::optional<std::int64_t>> next_periodic_run(sql::ConnectionPool& pool, std::int64_t after);
// Pauses (false) or resumes (true) the task, leaving its next run alone; a
// resumed task whose next run has passed is due at once. False when no task
// has the name.
Result<bool> pause_periodic(sql::ConnectionPool& pool, const std::string& name, bool enabled);
// False when no task has the name.
Result<bool> delete_periodic(sql::ConnectionPool& pool, const std::string& name);
// Moves the schedule to `last_run` and `next_run` if its next run is still
// `expected_next_run`: whether this call changed the row. A name without a
// row is no error (false).
Result<bool> advance_periodic(sql::ConnectionPool& pool, const std::string& name, std::int64_t expected_next_run,
                              std::optional<std::int64_t> last_run, std::int64_t next_run);

}  // namespace drovek::sql_ops
