#pragma once
// The periodic-task registry: cron schedules the maintenance turns into jobs.
#include <cstdint>
#include <optional>
#include <string>

#include "core/storage/records.hpp"
#include "core/storage/schema/tables.hpp"
#include "core/storage/sql/row_reader.hpp"
#include "core/storage/sql/value.hpp"

namespace drovek::sql {

namespace periodic_fields {
namespace p = schema::periodic_tasks;
using R = PeriodicTaskRecord;
inline constexpr FieldBinding<R> kBindings[] = {
    bind_field<&R::name>(p::name),         bind_field<&R::task_name>(p::task_name),
    bind_field<&R::cron_expr>(p::cron_expr), bind_field<&R::args>(p::args),
    bind_field<&R::kwargs>(p::kwargs),     bind_field<&R::queue>(p::queue),
    bind_field<&R::enabled>(p::enabled),   bind_field<&R::last_run>(p::last_run),
    bind_field<&R::next_run>(p::next_run), bind_field<&R::timezone>(p::timezone),
};
}  // namespace periodic_fields

inline constexpr auto periodic_from_row = row_reader(schema::periodic_tasks::columns, periodic_fields::kBindings);

// Registers the task under its name; `last_run` is never written. SQLite
// replaces the whole row, so a registration clears `last_run` and an absent
// args, kwargs or timezone; PostgreSQL updates the row in place and keeps
// both.
SqlStatement upsert_periodic_tasks(SqlDialect dialect, const PeriodicTaskRecord& task);
// The ten columns of every row, in declaration order.
SqlStatement select_periodic_tasks(SqlDialect dialect);
// The enabled tasks whose next_run lies from `from` to `now`, both
// included. Bounded on both sides, the range is one the planner takes for
// narrow and searches in the index even before the table has statistics.
SqlStatement select_due_periodic_tasks(SqlDialect dialect, std::int64_t from, std::int64_t now);
// The earliest next_run later than `after` of the enabled tasks: the first
// entry of the (enabled, next_run) index past it, however many tasks are
// stored.
SqlStatement select_next_periodic_run(SqlDialect dialect, std::int64_t after);
SqlStatement update_periodic_enabled(SqlDialect dialect, const std::string& name, bool enabled);
SqlStatement delete_periodic_task(SqlDialect dialect, const std::string& name);
// Moves the schedule only while its next_run is still `expected_next_run`,
// so that of several schedulers that read the same due run exactly one
// changes the row; an absent `last_run` writes NULL.
SqlStatement update_periodic_schedule(SqlDialect dialect, const std::string& name, std::int64_t expected_next_run,
                                      std::optional<std::int64_t> last_run, std::int64_t next_run);

}  // namespace drovek::sql
