/*
 * Keeps the stored schedules by rendering each statement for the leased connection's dialect and
 * running it. The writes go through execute_once and turn its changed-row count into the bool the
 * caller gets. The reads lease a connection themselves, and the two that look at run times take a
 * list of statements and merge the results here. No lock is held between calls, so a caller that
 * reads a schedule and later advances it relies on the expected next run it passes back.
 */
#include "core/storage/sql_ops/periodic.hpp"

#include <iterator>

#include "core/storage/sql_common/periodic_tasks.hpp"
#include "core/storage/sql_ops/support.hpp"

namespace drovek::sql_ops {

Result<bool> register_periodic(sql::ConnectionPool& pool, const PeriodicTaskRecord& task) {
  // A refused upsert is not an error: it changes no row, and the zero becomes false.
  DROVEK_TRY_ASSIGN(const std::int64_t written,
                    execute_once(pool, [&](SqlDialect d) { return sql::upsert_periodic_tasks(d, task); }));
  return written > 0;
}

Result<std::vector<PeriodicTaskRecord>> list_periodic(sql::ConnectionPool& pool, const OptNamespace& namespace_) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  return connection->query_all<PeriodicTaskRecord>(sql::select_periodic_tasks(connection->dialect(), namespace_),
                                                   sql::periodic_from_row);
}

Result<std::vector<PeriodicTaskRecord>> due_periodic(sql::ConnectionPool& pool, const OptNamespace& namespace_,
                                                     std::int64_t from, std::int64_t now) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  std::vector<PeriodicTaskRecord> due;
  for (const SqlStatement& statement : sql::select_due_periodic_tasks(connection->dialect(), namespace_, from, now)) {
    DROVEK_TRY_ASSIGN(auto tasks, connection->query_all<PeriodicTaskRecord>(statement, sql::periodic_from_row));
    // Rows are appended in statement order, with no sorting or removal of duplicates across
    // statements.
    std::move(tasks.begin(), tasks.end(), std::back_inserter(due));
  }
  return due;
}

Result<std::optional<std::int64_t>> next_periodic_run(sql::ConnectionPool& pool, const OptNamespace& namespace_,
                                                      std::int64_t after) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  std::optional<std::int64_t> earliest;
  for (const SqlStatement& statement : sql::select_next_periodic_run(connection->dialect(), namespace_, after)) {
    DROVEK_TRY_ASSIGN(const auto first,
                      connection->query_one<std::int64_t>(statement, [](const sql::Row& row) { return row.int64(0); }));
    // The smallest candidate wins: results of 900, none and 700 set it to 900, leave it, then
    // lower it to 700.
    if (first && (!earliest || *first < *earliest)) earliest = first;
  }
  return earliest;
}

Result<bool> pause_periodic(sql::ConnectionPool& pool, const std::string& name, const OptNamespace& namespace_,
                            bool enabled) {
  DROVEK_TRY_ASSIGN(const std::int64_t changed, execute_once(pool, [&](SqlDialect d) {
                      return sql::update_periodic_enabled(d, name, namespace_, enabled);
                    }));
  return changed > 0;
}

Result<bool> delete_periodic(sql::ConnectionPool& pool, const std::string& name, const OptNamespace& namespace_) {
  DROVEK_TRY_ASSIGN(const std::int64_t deleted, execute_once(pool, [&](SqlDialect d) {
                      return sql::delete_periodic_task(d, name, namespace_);
                    }));
  return deleted > 0;
}

Result<bool> advance_periodic(sql::ConnectionPool& pool, const std::string& name, const OptNamespace& namespace_,
                              std::int64_t expected_next_run, std::optional<std::int64_t> last_run,
                              std::int64_t next_run) {
  // This is a compare-and-set: if two callers both read 1000 and move it to 2000, the first
  // changes the row, and the second no longer finds 1000 and gets false.
  DROVEK_TRY_ASSIGN(const std::int64_t changed, execute_once(pool, [&](SqlDialect d) {
                      return sql::update_periodic_schedule(d, name, namespace_, expected_next_run, last_run, next_run);
                    }));
  return changed > 0;
}

}  // namespace drovek::sql_ops
