#pragma once
// The periodic-task registry of an SQLite queue. No operation filters by
// namespace; each runs one statement without a transaction.
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/records.hpp"
#include "core/storage/sqlite/backend.hpp"

namespace drovek {

// Replaces the whole row of the name; a re-registered task has no last run.
Status sqlite_register_periodic(const SqliteBackend& backend, const PeriodicTaskRecord& task);
Result<std::vector<PeriodicTaskRecord>> sqlite_list_periodic(const SqliteBackend& backend);
// Every enabled task whose next run has come, however late.
Result<std::vector<PeriodicTaskRecord>> sqlite_due_periodic(const SqliteBackend& backend, std::int64_t now);
// Pauses (false) or resumes (true) the task, leaving its next run alone; a
// resumed task whose next run has passed is due at once. False when no task
// has the name.
Result<bool> sqlite_pause_periodic(const SqliteBackend& backend, const std::string& name, bool enabled);
// False when no task has the name.
Result<bool> sqlite_delete_periodic(const SqliteBackend& backend, const std::string& name);
// A name without a row is no error.
Status sqlite_advance_periodic(const SqliteBackend& backend, const std::string& name, std::int64_t last_run,
                               std::int64_t next_run);

}  // namespace drovek
