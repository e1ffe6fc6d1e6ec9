#pragma once
// The periodic-task registry: cron schedules that maintenance turns into
// jobs. A schedule belongs to the namespace that registered it, and every
// operation reaches only the given namespace's schedules, or those without
// one, and those of no namespace known (stored before schedules recorded
// theirs); each runs its statements without a transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/records.hpp"
#include "core/storage/sql/pool.hpp"

namespace drovek::sql_ops {

using OptNamespace = std::optional<std::string>;

// Registers the task in its record's namespace, taking a schedule of the
// name that no namespace known holds: false, writing nothing, when another
// namespace holds the name.
Result<bool> register_periodic(sql::ConnectionPool& pool, const PeriodicTaskRecord& task);
Result<std::vector<PeriodicTaskRecord>> list_periodic(sql::ConnectionPool& pool, const OptNamespace& namespace_);
// Every enabled task of the namespace whose next run lies from `from` to `now`.
Result<std::vector<PeriodicTaskRecord>> due_periodic(sql::ConnectionPool& pool, const OptNamespace& namespace_,
                                                     std::int64_t from, std::int64_t now);
// The earliest next run later than `after` of the namespace's enabled
// tasks, or none.
Result<std::optional<std::int64_t>> next_periodic_run(sql::ConnectionPool& pool, const OptNamespace& namespace_,
                                                      std::int64_t after);
// Pauses (false) or resumes (true) the task, leaving its next run alone; a
// resumed task whose next run has passed is due at once. False when the
// namespace has no task of the name.
Result<bool> pause_periodic(sql::ConnectionPool& pool, const std::string& name, const OptNamespace& namespace_,
                            bool enabled);
// False when the namespace has no task of the name.
Result<bool> delete_periodic(sql::ConnectionPool& pool, const std::string& name, const OptNamespace& namespace_);
// Moves the schedule to `last_run` and `next_run` if its next run is still
// `expected_next_run`: whether this call changed the row. A name without a
// row in the namespace is no error (false).
Result<bool> advance_periodic(sql::ConnectionPool& pool, const std::string& name, const OptNamespace& namespace_,
                              std::int64_t expected_next_run, std::optional<std::int64_t> last_run,
                              std::int64_t next_run);

}  // namespace drovek::sql_ops
