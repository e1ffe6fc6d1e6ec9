#pragma once
// The periodic-task registry: cron schedules the maintenance turns into jobs.
#include <cstdint>
#include <string>

#include "core/storage/records.hpp"
#include "core/storage/sql/value.hpp"

namespace drovek::sql {

// Registers the task under its name; `last_run` is never written. SQLite
// replaces the whole row, so a registration clears `last_run` and an absent
// args, kwargs or timezone; PostgreSQL updates the row in place and keeps
// both.
SqlStatement upsert_periodic_tasks(SqlDialect dialect, const PeriodicTaskRecord& task);
// The ten columns of every row, in declaration order.
SqlStatement select_periodic_tasks(SqlDialect dialect);
// The enabled tasks whose next_run is at or before `now`.
SqlStatement select_due_periodic_tasks(SqlDialect dialect, std::int64_t now);
SqlStatement update_periodic_enabled(SqlDialect dialect, const std::string& name, bool enabled);
SqlStatement delete_periodic_task(SqlDialect dialect, const std::string& name);
SqlStatement update_periodic_schedule(SqlDialect dialect, const std::string& name, std::int64_t last_run,
                                      std::int64_t next_run);

}  // namespace drovek::sql
