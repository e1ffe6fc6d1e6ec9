/*
 * Renders the statements that read and store circuit breaker states. Both selects name b::columns,
 * so one row reader made for that list decodes either. The upsert writes a whole state rather than
 * a change, so a caller must fill in every field as it should stand afterwards.
 */
#include "core/storage/sql_common/circuit_breakers.hpp"

#include "core/storage/schema/tables.hpp"
#include "core/storage/sql_common/insert.hpp"
#include "core/storage/sql_common/select.hpp"

namespace drovek::sql {

namespace {

namespace b = schema::circuit_breakers;
using schema::opt;

}  // namespace

SqlStatement select_circuit_breakers_by_task(SqlDialect dialect, const std::string& task_name) {
  // task_name is the key the upsert conflicts on, so one row at most can match.
  return Select(b::table).columns(b::columns).where(eq(b::task_name, task_name)).limit(1).render(dialect);
}

SqlStatement select_circuit_breakers_all(SqlDialect dialect) {
  return Select(b::table).columns(b::columns).render(dialect);
}

// Inserts the row at a task's first save and overwrites it at later ones. Saving a state with
// opened_at set and then one without it leaves no opened time stored.
SqlStatement upsert_circuit_breakers(SqlDialect dialect, const CircuitBreakerState& s) {
  InsertRow row;
  row.set(b::task_name, s.task_name)
      .set(b::state, s.state)
      .set(b::failure_count, s.failure_count)
      .set_optional(b::last_failure_at, opt(s.last_failure_at))
      .set_optional(b::opened_at, opt(s.opened_at))
      .set_optional(b::half_open_at, opt(s.half_open_at))
      .set(b::threshold, s.threshold)
      .set(b::window_ms, s.window_ms)
      .set(b::cooldown_ms, s.cooldown_ms)
      .set(b::half_open_max_probes, s.half_open_max_probes)
      .set(b::half_open_success_rate, s.half_open_success_rate)
      .set(b::half_open_probe_count, s.half_open_probe_count)
      .set(b::half_open_success_count, s.half_open_success_count)
      .set(b::half_open_failure_count, s.half_open_failure_count);
  // A record without an opened or half-open time means the breaker has none
  // now: the stored ones are cleared, not kept.
  return upsert_whole_row(dialect, b::table, {b::task_name}, std::move(row), AbsentColumns::Clear);
}

}  // namespace drovek::sql
