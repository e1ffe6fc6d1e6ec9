#include "core/storage/sql_common/circuit_breakers.hpp"

#include "core/storage/schema/tables.hpp"
#include "core/storage/sql_common/insert.hpp"
#include "core/storage/sql_common/select.hpp"

namespace drovek::sql {

namespace {

namespace b = schema::circuit_breakers;
using schema::assign;
using schema::assign_optional;
using schema::opt;

}  // namespace

SqlStatement select_circuit_breakers_by_task(SqlDialect dialect, const std::string& task_name) {
  return Select(b::table).columns(b::columns).where(eq(b::task_name, task_name)).limit(1).render(dialect);
}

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
  if (dialect == SqlDialect::Sqlite) return Insert::replace(b::table).row(std::move(row)).render(dialect);
  return Insert(b::table)
      .row(std::move(row))
      .on_conflict_do_update(
          {b::task_name},
          {assign(b::task_name, s.task_name), assign(b::state, s.state), assign(b::failure_count, s.failure_count),
           assign_optional(b::last_failure_at, opt(s.last_failure_at)),
           assign_optional(b::opened_at, opt(s.opened_at)), assign_optional(b::half_open_at, opt(s.half_open_at)),
           assign(b::threshold, s.threshold), assign(b::window_ms, s.window_ms),
           assign(b::cooldown_ms, s.cooldown_ms), assign(b::half_open_max_probes, s.half_open_max_probes),
           assign(b::half_open_success_rate, s.half_open_success_rate),
           assign(b::half_open_probe_count, s.half_open_probe_count),
           assign(b::half_open_success_count, s.half_open_success_count),
           assign(b::half_open_failure_count, s.half_open_failure_count)})
      .render(dialect);
}

}  // namespace drovek::sql
