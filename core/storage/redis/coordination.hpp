#pragma once
// Paused queues, circuit-breaker records and settings on Redis: the same
// operations, arguments and results as the SQL backends'. Keys, after the
// prefix: queues:paused (set), cb:{task} (the breaker's JSON), cb:all (set of
// the tasks that have one), dashboard:settings (hash).
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/storage/circuit_breaker_state.hpp"
#include "core/storage/redis/backend.hpp"

namespace drovek {

// Pausing a paused queue or resuming a running one changes nothing.
Status redis_pause_queue(const RedisBackend& backend, const std::string& queue_name);
Status redis_resume_queue(const RedisBackend& backend, const std::string& queue_name);
// In the server's order.
Result<std::vector<std::string>> redis_list_paused_queues(const RedisBackend& backend);

// A task named "all" has its record under an escaped key beside the index
// of breakers (key_names.hpp).
Result<std::optional<CircuitBreakerState>> redis_load_circuit_breaker(const RedisBackend& backend,
                                                                      const std::string& task_name);
// Every stored breaker, in the index's order; a task whose record is gone is
// skipped.
Result<std::vector<CircuitBreakerState>> redis_list_circuit_breakers(const RedisBackend& backend);
// Writes the whole record: a time it lacks is cleared, not kept.
Status redis_store_circuit_breaker(const RedisBackend& backend, const CircuitBreakerState& state);

Result<std::optional<std::string>> redis_get_setting(const RedisBackend& backend, const std::string& key);
Status redis_set_setting(const RedisBackend& backend, const std::string& key, const std::string& value);
// Writes only while the key holds `expected` (unset when none is given),
// checked and written as one step on the server; true when this call wrote.
Result<bool> redis_set_setting_if(const RedisBackend& backend, const std::string& key,
                                  const std::optional<std::string>& expected, const std::string& value);
// Whether the key existed.
Result<bool> redis_delete_setting(const RedisBackend& backend, const std::string& key);
Result<std::map<std::string, std::string>> redis_list_settings(const RedisBackend& backend);

}  // namespace drovek
