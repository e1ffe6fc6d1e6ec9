#pragma once
// The circuit-breaker record of each task, stored and loaded whole.
#include <string>

#include "core/storage/circuit_breaker_state.hpp"
#include "core/storage/schema/tables.hpp"
#include "core/storage/sql/row_reader.hpp"
#include "core/storage/sql/value.hpp"

namespace drovek::sql {

namespace breaker_fields {
namespace b = schema::circuit_breakers;
using S = CircuitBreakerState;
inline constexpr FieldBinding<S> kBindings[] = {
    bind_field<&S::task_name>(b::task_name),
    bind_field<&S::state>(b::state),
    bind_field<&S::failure_count>(b::failure_count),
    bind_field<&S::last_failure_at>(b::last_failure_at),
    bind_field<&S::opened_at>(b::opened_at),
    bind_field<&S::half_open_at>(b::half_open_at),
    bind_field<&S::threshold>(b::threshold),
    bind_field<&S::window_ms>(b::window_ms),
    bind_field<&S::cooldown_ms>(b::cooldown_ms),
    bind_field<&S::half_open_max_probes>(b::half_open_max_probes),
    bind_field<&S::half_open_success_rate>(b::half_open_success_rate),
    bind_field<&S::half_open_probe_count>(b::half_open_probe_count),
    bind_field<&S::half_open_success_count>(b::half_open_success_count),
    bind_field<&S::half_open_failure_count>(b::half_open_failure_count),
};
}  // namespace breaker_fields

inline constexpr auto breaker_from_row = row_reader(schema::circuit_breakers::columns, breaker_fields::kBindings);

// The fourteen breaker columns of the task's row.
SqlStatement select_circuit_breakers_by_task(SqlDialect dialect, const std::string& task_name);
// The fourteen breaker columns of every row, in the store's order.
SqlStatement select_circuit_breakers_all(SqlDialect dialect);
// Writes every column of the record, an absent time as NULL, on either
// backend: REPLACE on SQLite, an upsert assigning all fourteen on
// PostgreSQL.
SqlStatement upsert_circuit_breakers(SqlDialect dialect, const CircuitBreakerState& state);

}  // namespace drovek::sql
