#include "core/storage/sql_ops/workers.hpp"

#include "core/storage/sql_common/workers.hpp"
#include "core/storage/sql_ops/support.hpp"
#include "core/time.hpp"

namespace drovek::sql_ops {

Status register_worker(sql::ConnectionPool& pool, const WorkerRegistration& registration) {
  const std::int64_t now = now_ms();
  DROVEK_TRY(execute_once(pool, [&](SqlDialect d) { return sql::upsert_workers(d, registration, now); }));
  return {};
}

Status deregister_worker(sql::ConnectionPool& pool, const std::string& worker_id) {
  DROVEK_TRY(execute_once(pool, [&](SqlDialect d) { return sql::delete_workers_by_id(d, worker_id); }));
  return {};
}

Status worker_heartbeat(sql::ConnectionPool& pool, const std::string& worker_id,
                        const std::optional<std::string>& resource_health) {
  const std::int64_t now = now_ms();
  DROVEK_TRY(execute_once(pool,
                          [&](SqlDialect d) { return sql::upsert_workers_heartbeat(d, worker_id, now, resource_health); }));
  return {};
}

Status touch_worker(sql::ConnectionPool& pool, const std::string& worker_id) {
  const std::int64_t now = now_ms();
  DROVEK_TRY(execute_once(pool, [&](SqlDialect d) { return sql::upsert_workers_last_heartbeat(d, worker_id, now); }));
  return {};
}

Result<std::vector<std::string>> list_live_worker_ids(sql::ConnectionPool& pool, std::int64_t cutoff) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  return connection->query_all<std::string>(sql::select_workers_live_ids(connection->dialect(), cutoff),
                                            [](const sql::Row& row) { return row.text(0); });
}

}  // namespace drovek::sql_ops
