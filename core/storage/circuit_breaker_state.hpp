#pragma once
// The circuit breaker of one task, as stored in circuit_breakers or under
// the task's Redis breaker key. The state machine lives in the scheduler.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace drovek {

enum class BreakerState : std::int32_t { Closed = 0, Open = 1, HalfOpen = 2 };

struct CircuitBreakerState {
  std::string task_name;
  std::int32_t state = 0;  // a BreakerState value
  std::int32_t failure_count = 0;
  std::optional<std::int64_t> last_failure_at;
  std::optional<std::int64_t> opened_at;
  std::optional<std::int64_t> half_open_at;
  std::int32_t threshold = 5;
  std::int64_t window_ms = 60000;
  std::int64_t cooldown_ms = 300000;
  std::int32_t half_open_max_probes = 5;
  double half_open_success_rate = 0.8;
  std::int32_t half_open_probe_count = 0;
  std::int32_t half_open_success_count = 0;
  std::int32_t half_open_failure_count = 0;

  bool operator==(const CircuitBreakerState&) const = default;
};

// "closed", "open", "half_open"; other values read as "closed".
std::string_view breaker_state_python_name(std::int32_t state);

// The member name's field position 0..13, or nullopt for a name to ignore.
std::optional<std::size_t> circuit_breaker_state_field_id(std::string_view name);

// half_open_success_rate is written as the shortest round-trip decimal
// (1 -> 1.0), or null when it is not finite.
std::string circuit_breaker_state_to_json(const CircuitBreakerState& state);
// Required: task_name, state, failure_count, threshold, window_ms,
// cooldown_ms; the rest default as in the struct. An array needs at least
// its first nine values.
Result<CircuitBreakerState> circuit_breaker_state_from_json(std::string_view text);

}  // namespace drovek
