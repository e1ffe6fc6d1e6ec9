#pragma once
// The periodic-task registry: cron schedules the maintenance turns into jobs.
// Each schedule belongs to the namespace of the queue that registered it (or
// to none), and every statement reaches only the schedules of the namespace
// it is given, and those stored before schedules recorded their namespace
// (`namespace_recorded` NULL), which belong to no namespace known.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
    bind_field<&R::namespace_>(p::namespace_),
    // The column holds TRUE or, in the rows stored before it, NULL.
    {p::namespace_recorded.name, [](R& record, const Row& row, int column) { record.namespace_recorded = !row.is_null(column); }},
};
}  // namespace periodic_fields

inline constexpr auto periodic_from_row = row_reader(schema::periodic_tasks::columns, periodic_fields::kBindings);

// Registers the task under its name in its namespace, recording it;
// `last_run` is never written. A row of the name that another namespace
// holds is left as it is and the statement changes no row: names are unique
// in the store. A row of no namespace known is taken into the task's. Over
// a row of its own namespace, SQLite writes the whole row as a REPLACE
// would, so a registration clears `last_run` and an absent args, kwargs or
// timezone; PostgreSQL updates the row in place and keeps them.
SqlStatement upsert_periodic_tasks(SqlDialect dialect, const PeriodicTaskRecord& task);
// Every column of the rows the namespace reaches, in declaration order.
SqlStatement select_periodic_tasks(SqlDialect dialect, const std::optional<std::string>& namespace_);
// The enabled tasks the namespace reaches whose next_run lies from `from`
// to `now`, both included: one statement per next-run index they sit in
// (that of the schedules without a namespace holds the unrecorded ones; a
// namespace's own and the unrecorded ones are two). Bounded on both sides,
// each range is one the planner takes for narrow and searches in its index
// even before the table has statistics.
std::vector<SqlStatement> select_due_periodic_tasks(SqlDialect dialect, const std::optional<std::string>& namespace_,
                                                    std::int64_t from, std::int64_t now);
// The earliest next_run later than `after` in each of those indexes: the
// first entry past it, however many tasks are stored.
std::vector<SqlStatement> select_next_periodic_run(SqlDialect dialect, const std::optional<std::string>& namespace_,
                                                   std::int64_t after);
SqlStatement update_periodic_enabled(SqlDialect dialect, const std::string& name,
                                     const std::optional<std::string>& namespace_, bool enabled);
SqlStatement delete_periodic_task(SqlDialect dialect, const std::string& name,
                                  const std::optional<std::string>& namespace_);
// Moves the schedule only while its next_run is still `expected_next_run`,
// so that of several schedulers that read the same due run exactly one
// changes the row; an absent `last_run` writes NULL.
SqlStatement update_periodic_schedule(SqlDialect dialect, const std::string& name,
                                      const std::optional<std::string>& namespace_, std::int64_t expected_next_run,
                                      std::optional<std::int64_t> last_run, std::int64_t next_run);

}  // namespace drovek::sql
