#pragma once
// The storage operations the scheduler needs beyond the shared dispatch
// functions, each routed to the operation of the backend the state holds.
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/backend.hpp"
#include "core/storage/circuit_breaker_state.hpp"

namespace drovek::scheduler::store {

Result<std::optional<CircuitBreakerState>> load_circuit_breaker(const StorageBackend& backend,
                                                                const std::string& task_name);
Status store_circuit_breaker(const StorageBackend& backend, const CircuitBreakerState& state);
Result<std::vector<std::string>> list_paused_queues(const StorageBackend& backend);

}  // namespace drovek::scheduler::store
