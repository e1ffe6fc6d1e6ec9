#include "core/scheduler/store.hpp"

#include <variant>

#include "core/storage/sqlite/breakers.hpp"
#include "core/storage/sqlite/queue_state.hpp"

namespace drovek::scheduler::store {

Result<std::optional<CircuitBreakerState>> load_circuit_breaker(const StorageBackend& backend,
                                                                const std::string& task_name) {
  return std::visit([&](const SqliteBackend& b) { return sqlite_load_circuit_breaker(b, task_name); }, backend);
}

Status store_circuit_breaker(const StorageBackend& backend, const CircuitBreakerState& state) {
  return std::visit([&](const SqliteBackend& b) { return sqlite_store_circuit_breaker(b, state); }, backend);
}

Result<std::vector<std::string>> list_paused_queues(const StorageBackend& backend) {
  return std::visit([&](const SqliteBackend& b) { return sqlite_list_paused_queues(b); }, backend);
}

}  // namespace drovek::scheduler::store
