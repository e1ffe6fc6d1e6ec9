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
  return connection->query_texts(sql::select_workers_live_ids(connection->dialect(), cutoff));
}

Result<std::vector<WorkerRecord>> list_workers(sql::ConnectionPool& pool) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  return connection->query_all<WorkerRecord>(sql::select_workers(connection->dialect()), sql::worker_from_row);
}

Status set_worker_status(sql::ConnectionPool& pool, const std::string& worker_id, bool draining) {
  DROVEK_TRY(execute_once(pool, [&](SqlDialect d) { return sql::update_workers_status(d, worker_id, draining); }));
  return {};
}

Result<std::vector<std::string>> reap_dead_workers(sql::ConnectionPool& pool, std::int64_t now) {
  const std::int64_t cutoff = sat_sub(now, kWorkerLivenessMs);
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  return connection->query_texts(sql::delete_workers_stale_returning(connection->dialect(), cutoff));
}

}  // namespace drovek::sql_ops
