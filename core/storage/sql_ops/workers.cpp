/*
 * Runs the statements of the worker registry on pooled connections. A process claims its id
 * through register_worker; when that returns a holder's row, the caller can hand the same row to
 * take_over_worker as the one it expects to replace. Heartbeats then keep the row fresh, and
 * reap_dead_workers removes stale rows by the same time limit that registration uses to judge a
 * holder.
 */
#include "core/storage/sql_ops/workers.hpp"

#include "core/storage/sql_common/workers.hpp"
#include "core/storage/sql_ops/support.hpp"
#include "core/time.hpp"

namespace drovek::sql_ops {

Result<std::optional<WorkerRecord>> register_worker(sql::ConnectionPool& pool, const WorkerRegistration& registration) {
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Writer));
  const SqlDialect dialect = connection->dialect();
  // A holder that deregisters between the refused insert and the read of
  // its row leaves the id free: the insert is tried once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The clock is read again for each attempt, so the retry stamps its row and judges the holder
    // by its own time.
    const std::int64_t now = now_ms();
    DROVEK_TRY_ASSIGN(const auto written, connection->query_texts(sql::insert_workers_unless_live(
                                              dialect, registration, now, sat_sub(now, kWorkerLivenessMs))));
    // The insert gives back text only when it wrote the row; an empty optional tells the caller
    // that nobody else holds the id.
    if (!written.empty()) return std::optional<WorkerRecord>{};
    DROVEK_TRY_ASSIGN(auto holder, connection->query_one<WorkerRecord>(
                                       sql::select_workers_by_id(dialect, registration.worker_id), sql::worker_from_row));
    if (holder) return holder;
  }
  // Reached only when both inserts were refused and both reads found no row, so there is no holder
  // to return.
  return CoreError::invalid_input("worker id '" + registration.worker_id + "' is contended by other processes");
}

Result<bool> take_over_worker(sql::ConnectionPool& pool, const WorkerRegistration& registration,
                              const WorkerRecord& seen) {
  const std::int64_t now = now_ms();
  DROVEK_TRY_ASSIGN(const std::int64_t changed, execute_once(pool, [&](SqlDialect d) {
                      return sql::update_workers_take_over(d, registration, now, seen);
                    }));
  // Zero changed rows is an answer, not an error: the row no longer matched `seen`.
  return changed > 0;
}

Status deregister_worker(sql::ConnectionPool& pool, const std::string& worker_id) {
  // The number of deleted rows is ignored, so an id without a row succeeds too.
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
  // With `now` at 100000 the cutoff is 70000: a heartbeat at 70000 stays, one at 69999 is removed.
  const std::int64_t cutoff = sat_sub(now, kWorkerLivenessMs);
  DROVEK_TRY_ASSIGN(auto connection, pool.lease(sql::Use::Any));
  // One statement deletes and names the rows, so no separate read can disagree with it.
  return connection->query_texts(sql::delete_workers_stale_returning(connection->dialect(), cutoff));
}

}  // namespace drovek::sql_ops
