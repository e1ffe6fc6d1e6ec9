#pragma once
// The circuit-breaker record of each task, stored and loaded whole.
#include <string>

#include "core/storage/circuit_breaker_state.hpp"
#include "core/storage/sql/value.hpp"

namespace drovek::sql {

// The fourteen breaker columns of the task's row.
SqlStatement select_circuit_breakers_by_task(SqlDialect dialect, const std::string& task_name);
// SQLite replaces the whole row (an absent time becomes NULL); PostgreSQL
// updates the present values and keeps an earlier time that is absent now.
SqlStatement upsert_circuit_breakers(SqlDialect dialect, const CircuitBreakerState& state);

}  // namespace drovek::sql
