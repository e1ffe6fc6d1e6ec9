/*
 * Keeps the registry of periodic tasks, one statement per call on a connection leased for just
 * that call. A scheduler's path is to list the due tasks, then advance each one's schedule.
 */
#include "core/storage/sqlite/periodic_tasks.hpp"

#include "core/storage/sql_common/periodic_tasks.hpp"
#include "core/storage/sqlite/dialect.hpp"

namespace drovek {

namespace {

// Columns are read by position, so both selects must return them in this order, which is also the
// field order of PeriodicTaskRecord. Columns 3, 4, 7 and 9 may be NULL.
PeriodicTaskRecord periodic_from_row(const sqlite::Row& row) {
  return PeriodicTaskRecord{row.text(0),     row.text(1),      row.text(2),     row.opt_blob(3), row.opt_blob(4),
                            row.text(5),     row.flag(6),      row.opt_int64(7), row.int64(8),   row.opt_text(9)};
}

}  // namespace

Status sqlite_register_periodic(const SqliteBackend& backend, const PeriodicTaskRecord& task) {
  // An ordinary connection, not the pool's writer: a write under way elsewhere is waited for
  // inside SQLite, not in the pool's queue.
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  DROVEK_TRY(connection->execute(sql::upsert_periodic_tasks(sqlite::kDialect, task)));
  return {};
}

Result<std::vector<PeriodicTaskRecord>> sqlite_list_periodic(const SqliteBackend& backend) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  return connection->query_all<PeriodicTaskRecord>(sql::select_periodic_tasks(sqlite::kDialect), periodic_from_row);
}

// Only reads: a task returned here stays due, and comes back on the next call, until its next run
// is moved on.
Result<std::vector<PeriodicTaskRecord>> sqlite_due_periodic(const SqliteBackend& backend, std::int64_t now) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  return connection->query_all<PeriodicTaskRecord>(sql::select_due_periodic_tasks(sqlite::kDialect, now),
                                                   periodic_from_row);
}

Result<bool> sqlite_pause_periodic(const SqliteBackend& backend, const std::string& name, bool enabled) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  DROVEK_TRY_ASSIGN(const std::int64_t changed,
                    connection->execute(sql::update_periodic_enabled(sqlite::kDialect, name, enabled)));
  // SQLite counts a row the update matched even if the value stays the same, so pausing a paused
  // task still gives true.
  return changed > 0;
}

Result<bool> sqlite_delete_periodic(const SqliteBackend& backend, const std::string& name) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  DROVEK_TRY_ASSIGN(const std::int64_t deleted, connection->execute(sql::delete_periodic_task(sqlite::kDialect, name)));
  return deleted > 0;
}

Status sqlite_advance_periodic(const SqliteBackend& backend, const std::string& name, std::int64_t last_run,
                               std::int64_t next_run) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  DROVEK_TRY(connection->execute(sql::update_periodic_schedule(sqlite::kDialect, name, last_run, next_run)));
  return {};
}

}  // namespace drovek
