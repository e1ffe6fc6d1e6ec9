#include "core/storage/sql_ops/periodic.hpp"

#include "core/storage/sql_common/periodic_tasks.hpp"
#include "core/storage/sql_ops/support.hpp"

namespace drovek::sql_ops {

Status register_periodic(sql::ConnectionPool& pool, const PeriodicTaskRecord& task) {
  DROVEK_TRY(execute_once(pool, [&](SqlDialect d) { return sql::upsert_periodic_tasks(d, task); }));
  return {};
}

Result<std::vector<PeriodicTaskRecord>> list_periodic(sql::ConnectionPool& pool) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  return connection->query_all<PeriodicTaskRecord>(sql::select_periodic_tasks(connection->dialect()),
                                                   sql::periodic_from_row);
}

Result<std::vector<PeriodicTaskRecord>> due_periodic(sql::ConnectionPool& pool, std::int64_t from, std::int64_t now) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  return connection->query_all<PeriodicTaskRecord>(sql::select_due_periodic_tasks(connection->dialect(), from, now),
                                                   sql::periodic_from_row);
}

Result<std::optional<std::int64_t>> next_periodic_run(sql::ConnectionPool& pool, std::int64_t after) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  return connection->query_one<std::int64_t>(sql::select_next_periodic_run(connection->dialect(), after),
                                             [](const sql::Row& row) { return row.int64(0); });
}

Result<bool> pause_periodic(sql::ConnectionPool& pool, const std::string& name, bool enabled) {
  DROVEK_TRY_ASSIGN(const std::int64_t changed,
                    execute_once(pool, [&](SqlDialect d) { return sql::update_periodic_enabled(d, name, enabled); }));
  return changed > 0;
}

Result<bool> delete_periodic(sql::ConnectionPool& pool, const std::string& name) {
  DROVEK_TRY_ASSIGN(const std::int64_t deleted,
                    execute_once(pool, [&](SqlDialect d) { return sql::delete_periodic_task(d, name); }));
  return deleted > 0;
}

Result<bool> advance_periodic(sql::ConnectionPool& pool, const std::string& name, std::int64_t expected_next_run,
                              std::optional<std::int64_t> last_run, std::int64_t next_run) {
  DROVEK_TRY_ASSIGN(const std::int64_t changed, execute_once(pool, [&](SqlDialect d) {
                      return sql::update_periodic_schedule(d, name, expected_next_run, last_run, next_run);
                    }));
  return changed > 0;
}

}  // namespace drovek::sql_ops
