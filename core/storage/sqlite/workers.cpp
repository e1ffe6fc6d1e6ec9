/*
 * Keeps the worker registry with one statement per call, each on a connection checked out of the
 * pool for that call. Registrations and heartbeats are stamped with now_ms(), so the cutoff for
 * listing live workers has to be in epoch milliseconds too.
 */
#include "core/storage/sqlite/workers.hpp"

#include "core/storage/sql_common/workers.hpp"
#include "core/storage/sqlite/dialect.hpp"
#include "core/time.hpp"

namespace drovek {

Status sqlite_register_worker(const SqliteBackend& backend, const WorkerRegistration& registration) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  DROVEK_TRY(connection->execute(sql::upsert_workers(sqlite::kDialect, registration, now_ms())));
  return {};
}

Status sqlite_deregister_worker(const SqliteBackend& backend, const std::string& worker_id) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  DROVEK_TRY(connection->execute(sql::delete_workers_by_id(sqlite::kDialect, worker_id)));
  return {};
}

Status sqlite_worker_heartbeat(const SqliteBackend& backend, const std::string& worker_id,
                               const std::optional<std::string>& resource_health) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  // The health report is passed on even when absent, because an absent one has to clear what the
  // row held.
  DROVEK_TRY(connection->execute(sql::update_workers_heartbeat(sqlite::kDialect, worker_id, now_ms(), resource_health)));
  return {};
}

Result<std::vector<std::string>> sqlite_list_live_worker_ids(const SqliteBackend& backend, std::int64_t cutoff) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  // Only the first column is read, so the select must put the worker id there.
  return connection->query_all<std::string>(sql::select_workers_live_ids(sqlite::kDialect, cutoff),
                                            [](const sqlite::Row& row) { return row.text(0); });
}

}  // namespace drovek
