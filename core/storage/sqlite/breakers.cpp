/*
 * Loads and stores one circuit-breaker record per task, each call on a connection of its own. No
 * transaction spans a load and the store that follows it, so a store writes the caller's record as
 * it stands.
 */
#include "core/storage/sqlite/breakers.hpp"

#include "core/storage/sql_common/circuit_breakers.hpp"
#include "core/storage/sqlite/dialect.hpp"

namespace drovek {

namespace {

// Reads by position: the numbers must follow the column order of the select, and a column added in
// the middle shifts all those after it.
CircuitBreakerState breaker_from_row(const sqlite::Row& row) {
  CircuitBreakerState s;
  s.task_name = row.text(0);
  s.state = row.int32(1);
  s.failure_count = row.int32(2);
  // The three times may be NULL and stay absent in the record, rather than turning into time 0.
  s.last_failure_at = row.opt_int64(3);
  s.opened_at = row.opt_int64(4);
  s.half_open_at = row.opt_int64(5);
  s.threshold = row.int32(6);
  s.window_ms = row.int64(7);
  s.cooldown_ms = row.int64(8);
  s.half_open_max_probes = row.int32(9);
  s.half_open_success_rate = row.real(10);
  s.half_open_probe_count = row.int32(11);
  s.half_open_success_count = row.int32(12);
  s.half_open_failure_count = row.int32(13);
  return s;
}

}  // namespace

Result<std::optional<CircuitBreakerState>> sqlite_load_circuit_breaker(const SqliteBackend& backend,
                                                                       const std::string& task_name) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  return connection->query_one<CircuitBreakerState>(sql::select_circuit_breakers_by_task(sqlite::kDialect, task_name), breaker_from_row);
}

Status sqlite_store_circuit_breaker(const SqliteBackend& backend, const CircuitBreakerState& state) {
  DROVEK_TRY_ASSIGN(auto connection, backend.pool->checkout());
  DROVEK_TRY(connection->execute(sql::upsert_circuit_breakers(sqlite::kDialect, state)));
  return {};
}

}  // namespace drovek
