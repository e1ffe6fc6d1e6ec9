#pragma once
// The stored circuit-breaker record of each task; the scheduler loads,
// changes and stores whole records.
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/storage/circuit_breaker_state.hpp"
#include "core/storage/sqlite/backend.hpp"

namespace drovek {

Result<std::optional<CircuitBreakerState>> sqlite_load_circuit_breaker(const SqliteBackend& backend,
                                                                       const std::string& task_name);
// Replaces the task's row whole: an absent time is stored as NULL.
Status sqlite_store_circuit_breaker(const SqliteBackend& backend, const CircuitBreakerState& state);

}  // namespace drovek
